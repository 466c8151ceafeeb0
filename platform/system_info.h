#pragma once

#include <string>

// What the system says about the user's screen and where the user's cached
// files go.
namespace wallpaper {

struct ScreenSize {
    int width = 1920;
    int height = 1080;
};

// The primary screen's size in pixels. Windows: as the system reports it to
// this process. Linux: the X display's size when DISPLAY names one that
// opens; otherwise 1920×1080.
ScreenSize primary_screen_size();

// The folder (UTF-8) for this program's cached files; not created here.
// Windows: %LOCALAPPDATA%\WallpaperSwitcher. Linux:
// $XDG_CACHE_HOME/wallpaper-switcher, else ~/.cache/wallpaper-switcher.
// Throws std::runtime_error when the system names no such place.
std::string user_cache_folder();

}  // namespace wallpaper
