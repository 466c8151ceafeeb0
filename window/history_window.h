#pragma once

#include <windows.h>

#include <functional>

#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/history/wallpaper_history.h"

namespace wallpaper {

// What the user asked of a picture in "最近的壁纸".
struct HistoryStep {
    enum Kind { show, keep, refuse, origin } kind;
    HistoryEntry entry;
};

// "最近的壁纸": the history as thumbnails (made with WIC on a thread of
// their own), newest first, each with its category and time. A double-click,
// Enter or "设为壁纸" sets the picture; "收藏", "图片出处" and "不要这张" act
// on the one chosen. Modal to `owner`; `act` runs on the window's thread and
// may throw (told in a box). A picture refused leaves the list.
void show_history_window(HINSTANCE instance, HWND owner, const WallpaperSwitcher& switcher,
                         const std::function<void(const HistoryStep&)>& act);

}  // namespace wallpaper
