#pragma once

#include <windows.h>

#include "switcher/service_hosts.h"
#include "switcher/wallpaper_switcher.h"
#include "window/service_settings_win.h"

namespace wallpaper {

struct ServiceDialogContext {
    WallpaperSwitcher& switcher;
    const ServiceSettingsStore& store;
    ServiceHostNames& in_force;  // updated on "保存"
    // Opened by itself at start-up, because some categories have no service.
    bool first_start = false;
    // The dialog while it is open, for closing it from outside.
    HWND dialog = nullptr;
};

// The "图片服务" dialog, modal over `owner`: the three hosts in force, "测试"
// (each category asked once, off this thread; nothing saved or applied),
// "保存" (checked, written to the store, in force from the next fetch) and
// "取消". Returns once it is closed.
void show_service_dialog(HINSTANCE instance, HWND owner, ServiceDialogContext& context);

}  // namespace wallpaper
