#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "switcher/sources/picture_source.h"

// "图片出处": where the picture on the desktop came from, shown with the
// desktop's own programs.
namespace wallpaper {

// True for an http or https address with a host: the only links handed to
// the browser (a picture service's answer must not open anything else).
bool is_web_link(std::string_view link);

// Opens the page about the picture in the browser, or shows a picture of the
// user's folder in the file manager (its folder, where no file manager takes
// FileManager1's ShowItems). Nothing goes through a shell; a failure is said
// in a message box over `parent` (may be null). Returns at once.
void show_picture_origin(GtkWindow* parent, const PictureOrigin& origin);

// Opens `folder` in the desktop's program for folders; a failure is said in a
// message box. Returns at once.
void show_folder(const std::string& folder);

// Opens the web page `link` (an http or https address) in the browser; a
// failure is said in a message box over `parent` (may be null).
void open_web_page(GtkWindow* parent, const std::string& link);

}  // namespace wallpaper
