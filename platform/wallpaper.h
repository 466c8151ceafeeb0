#pragma once

#include <string>

namespace wallpaper {

// Makes the image file at `path` (UTF-8) the desktop wallpaper of the running
// desktop.
//
// Windows: without writing it to the user's profile or announcing it to other
// programs. The system's answer is deliberately not examined: a file Windows
// cannot show leaves the old wallpaper and nothing is reported.
//
// Linux: through the running desktop's own setting, chosen by
// XDG_CURRENT_DESKTOP (platform/desktop_wallpaper_linux.h). Desktops keep that
// setting, so the picture stays after a new login. Throws std::runtime_error,
// in Chinese, when no way applies or every way tried failed.
void set_desktop_wallpaper(const std::string& path);

}  // namespace wallpaper
