#pragma once

#include <windows.h>

#include "switcher/service_hosts.h"
#include "switcher/wallpaper_switcher.h"
#include "window/control_window.h"
#include "window/service_dialog.h"
#include "window/service_settings_win.h"

namespace wallpaper {

// "图片服务…" in the control window's system menu (its title bar icon, or
// Alt+Space), which opens the picture services dialog; with `open_now`, the
// dialog also opens by itself once the window shows. `store` and `in_force`
// outlive the menu (a window made again gets a menu of its own).
class ServiceMenu {
public:
    ServiceMenu(HINSTANCE instance, ControlWindow& window, WallpaperSwitcher& switcher,
                const ServiceSettingsStore& store, ServiceHostNames& in_force, bool open_now);
    ~ServiceMenu();
    ServiceMenu(const ServiceMenu&) = delete;
    ServiceMenu& operator=(const ServiceMenu&) = delete;

private:
    bool on_message(UINT message, WPARAM wparam);
    void open(bool first_start);

    HINSTANCE instance_;
    ControlWindow& window_;
    WallpaperSwitcher& switcher_;
    const ServiceSettingsStore& store_;
    ServiceHostNames& in_force_;
    // The open dialog's context (its message loop runs inside on_message).
    ServiceDialogContext* open_ = nullptr;
    // The window was asked to close while the dialog was open.
    bool close_after_ = false;
};

}  // namespace wallpaper
