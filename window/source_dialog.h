#pragma once

#include <windows.h>

#include "switcher/checks/check_rounds.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/sources/picture_source.h"
#include "window/picture_settings_win.h"

namespace wallpaper {

struct SourceDialogContext {
    WallpaperSwitcher& switcher;
    const PictureSettingsStore& store;
    PictureSettings& in_force;  // updated on "保存"
    // What "测试" makes the sources with (the cache folder, the screen).
    const SourceContext& source_context;
    // The threads of "测试": cancelled when the dialog closes, joined by
    // their owner, which outlives the dialog.
    CheckRounds& checks;
    // Opened by itself at start-up, because some categories have no service.
    bool first_start = false;
    // The dialog while it is open, for closing it from outside.
    HWND dialog = nullptr;
};

// The "图片来源" dialog, modal over `owner`: for each category its source
// (Wallhaven, Bing, a folder, the picture service) and what that source
// needs, the three service hosts, "测试" (each category asked once, off this
// thread; a new round cancels the one before; nothing saved or applied), "保存" (checked, written
// to the store, in force from the next fetch) and "取消". Returns once it is closed.
void show_source_dialog(HINSTANCE instance, HWND owner, SourceDialogContext& context);

}  // namespace wallpaper
