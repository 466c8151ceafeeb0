#pragma once

#include <windows.h>

// DPI-dependent metrics. The per-DPI calls exist from Windows 10 1607 on and
// are looked up at run time, so the program still starts on Windows 7 and 8.
namespace wallpaper {

// The DPI of the monitor the window is on, or the system DPI where the system
// cannot tell per window.
UINT window_dpi(HWND hwnd);

// The window size that gives a client area of `client` at `dpi`.
SIZE outer_size(SIZE client, DWORD style, DWORD ex_style, UINT dpi);

// The system's message font, scaled for `dpi` where the system can do that.
LOGFONTW message_font(UINT dpi);

}  // namespace wallpaper
