// Prints the desktop wallpaper setting, as SystemParametersInfoW reports it to
// a process that has not asked before, in UTF-8 on standard output.
//
// Wine reads a process's system parameters once and keeps them, so a driver
// that asked before never sees the program's later change; a new process
// reads the current setting.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/win_text.h"

int wmain() {
    wchar_t path[MAX_PATH + 1] = {};
    if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, path, 0)) return 2;
    try {
        const std::string text = wallpaper::to_utf8(path);
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 3;
    } catch (const std::exception&) {
        return 4;
    }
}
