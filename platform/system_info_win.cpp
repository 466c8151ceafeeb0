/*
 * Asks Windows afresh on each call for the primary screen's pixel size and the user's cache folder
 * path, keeping no state.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/system_info.h"
#include "platform/win_text.h"

namespace wallpaper {

ScreenSize primary_screen_size() {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0) return {};
    return {width, height};
}

std::string user_cache_folder() {
    // The environment names the same folder as FOLDERID_LocalAppData, and
    // asking it needs neither shell32 nor COM.
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0)
            throw std::runtime_error("找不到本地应用数据文件夹（LOCALAPPDATA 没有设置）");
        // Success gives the length without the terminating null, too small a buffer the size with
        // it: a 300-character value returns 301 against 260, then 300 against 301, and ends the
        // loop.
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);
    }
    return to_utf8(value) + "\\WallpaperSwitcher";
}

}  // namespace wallpaper
