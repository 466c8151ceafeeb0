#pragma once

#include <windows.h>

#include <atomic>

#include "switcher/check_rounds.h"
#include "switcher/picture_source.h"
#include "switcher/wallpaper_switcher.h"
#include "window/control_window.h"
#include "window/picture_settings_win.h"
#include "window/source_dialog.h"

namespace wallpaper {

// Posted to the control window when a picture reached the desktop: its
// origin is then read from the switcher on the window's thread.
inline constexpr UINT picture_applied_message = WM_APP + 0x142;

// The control window's system menu items (its title bar icon, or Alt+Space):
// "图片来源…", which opens the picture sources dialog, and "图片出处", which
// shows where the picture on the desktop came from (greyed before the first).
// With `open_now`, the dialog also opens by itself once the window shows.
// The category label's tooltip names the picture's origin. `store`,
// `in_force` and `source_context` outlive the menu (a window made again gets
// a menu of its own); `applied_target` is where the switcher's
// picture_applied posts picture_applied_message, this window while it lives.
class PictureMenu {
public:
    PictureMenu(HINSTANCE instance, ControlWindow& window, WallpaperSwitcher& switcher,
                const PictureSettingsStore& store, PictureSettings& in_force,
                const SourceContext& source_context, std::atomic<HWND>& applied_target,
                bool open_now);
    ~PictureMenu();
    PictureMenu(const PictureMenu&) = delete;
    PictureMenu& operator=(const PictureMenu&) = delete;

private:
    bool on_message(UINT message, WPARAM wparam);
    void open(bool first_start);
    void show_origin();
    void update_origin_item();

    HINSTANCE instance_;
    ControlWindow& window_;
    WallpaperSwitcher& switcher_;
    const PictureSettingsStore& store_;
    PictureSettings& in_force_;
    const SourceContext& source_context_;
    std::atomic<HWND>& applied_target_;
    // The window as it was made: its handle is gone from window_ once closed.
    const HWND target_;
    // The open dialog's context (its message loop runs inside on_message).
    SourceDialogContext* open_ = nullptr;
    // The window was asked to close while the dialog was open.
    bool close_after_ = false;
    // The threads of the dialog's "测试", joined when the menu goes with its
    // window (before the program ends): none is left inside WinHTTP.
    CheckRounds checks_;
};

}  // namespace wallpaper
