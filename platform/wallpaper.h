#pragma once

#include <string>

namespace wallpaper {

// Makes the image file at `path` (UTF-8) the desktop wallpaper of the running
// desktop, without writing it to the user's profile or announcing it to other
// programs. The system's answer is deliberately not examined: a file Windows
// cannot show leaves the old wallpaper and nothing is reported.
void set_desktop_wallpaper(const std::string& path);

}  // namespace wallpaper
