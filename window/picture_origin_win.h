#pragma once

#include <windows.h>

#include "switcher/sources/picture_source.h"

namespace wallpaper {

// True for a link the browser may be asked to open: http:// or https://, no
// blanks and no control characters. Nothing else is handed to the shell.
bool is_web_link(std::string_view link);

// Shows where the picture came from: a web page in the browser, or a file
// of this computer selected in its folder (Explorer). Throws
// std::runtime_error, in Chinese, when neither can be done.
void open_picture_origin(HWND owner, const PictureOrigin& origin);

}  // namespace wallpaper
