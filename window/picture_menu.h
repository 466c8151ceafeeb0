#pragma once

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "switcher/checks/check_rounds.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/sources/picture_source.h"
#include "window/control_window.h"
#include "window/messages.h"
#include "window/picture_settings_win.h"
#include "window/source_dialog.h"

namespace wallpaper {

// Posted to the control window when a picture reached the desktop: its
// origin is then read from the switcher on the window's thread.
inline constexpr UINT picture_applied_message = WM_APP + 0x142;
// Posted to the control window when a choice could not be kept for the next
// start: wparam the KeptChoice, lparam a new std::string with the reason in
// the user's words, which the window deletes.
inline constexpr UINT choice_not_kept_message = WM_APP + 0x144;

// The control window's menu: a right-click on the window, Shift+F10 or the
// menu key open it, and its items also stand at the end of the system menu
// (the title bar icon, or Alt+Space): "上一张", "收藏这张", "不要这张",
// "最近的壁纸…", "图片出处" (greyed before the first picture), "图片来源…"
// (the picture sources dialog), "打开图片文件夹", "使用说明" and "退出".
// A later start's switch (start_command_message) runs the same item. The
// history's steps run on a thread of their own, one at a time.
// With `open_now`, the dialog also opens by itself once the window shows.
// The category label's tooltip names the picture's origin. `store`,
// `in_force`, `source_context` and `checks` outlive the menu (a window made
// again gets a menu of its own); `applied_target` is where the switcher's
// picture_applied posts picture_applied_message, this window while it lives.
// `checks` runs the dialog's "测试": the window's closing cancels them and
// never waits for them (a folder on an offline share may hold one).
class PictureMenu {
public:
    PictureMenu(HINSTANCE instance, ControlWindow& window, WallpaperSwitcher& switcher,
                const PictureSettingsStore& store, PictureSettings& in_force,
                const SourceContext& source_context, CheckRounds& checks,
                std::atomic<HWND>& applied_target, HWND handover, bool open_now);
    ~PictureMenu();
    PictureMenu(const PictureMenu&) = delete;
    PictureMenu& operator=(const PictureMenu&) = delete;

    // Runs the menu item `command` (one of the commands in picture_menu.cpp).
    void run(UINT command);

private:
    bool on_message(UINT message, WPARAM wparam, LPARAM lparam);
    void open(bool first_start);
    void show_origin();
    void update_items(HMENU menu);
    void popup(LPARAM where);
    // Runs `step` on the action thread; its end is posted to the window.
    void start_action(UINT command, std::function<void()> step);
    void on_action_done();
    void tell_failure(UINT command, const std::string& reason) const;
    void tell_not_kept(WPARAM choice, const std::string& reason) const;
    void open_path(const std::string& path, Message missing) const;

    HINSTANCE instance_;
    ControlWindow& window_;
    WallpaperSwitcher& switcher_;
    const PictureSettingsStore& store_;
    PictureSettings& in_force_;
    const SourceContext& source_context_;
    CheckRounds& checks_;
    std::atomic<HWND>& applied_target_;
    // The application's hand-over window: "退出" goes there as --quit does.
    const HWND handover_;
    // The window as it was made: its handle is gone from window_ once closed.
    const HWND target_;
    // The open dialog's context (its message loop runs inside on_message).
    SourceDialogContext* open_ = nullptr;
    // The window was asked to close while the dialog was open.
    bool close_after_ = false;
    // The history's step under way (上一张, 收藏这张, 不要这张, a picture of
    // "最近的壁纸"), its item and what it threw; joined on destruction.
    std::thread action_;
    UINT action_command_ = 0;
    std::exception_ptr action_failure_;
    std::optional<KeptPicture> kept_;
};

}  // namespace wallpaper
