#pragma once

#include <windows.h>

// DPI-dependent metrics. The per-DPI calls exist from Windows 8.1 (the
// monitor's DPI) and Windows 10 1607 (the rest) on; they are looked up at run
// time, so the program still starts on Windows 7 and 8.
namespace wallpaper {

// The newer system calls in use, null where the system lacks them.
struct DpiCalls {
    UINT(WINAPI* dpi_for_window)(HWND) = nullptr;  // user32, Windows 10 1607
    // shcore GetDpiForMonitor, Windows 8.1; `type` 0 is the effective DPI.
    HRESULT(WINAPI* dpi_for_monitor)(HMONITOR, int type, UINT* x, UINT* y) = nullptr;
    BOOL(WINAPI* parameters_for_dpi)(UINT, UINT, void*, UINT, UINT) = nullptr;  // 1607
    BOOL(WINAPI* adjust_for_dpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;    // 1607

    // Those this system has.
    static DpiCalls of_system();
};

// The calls the functions below use: by default the system's. Tests replace
// them to take the paths older systems take.
DpiCalls& dpi_calls();

// The DPI of the monitor the window is on, or the system DPI where the system
// cannot tell per monitor (Windows 7 and 8).
UINT window_dpi(HWND hwnd);

// The window size that gives a client area of `client` at `dpi`.
SIZE outer_size(SIZE client, DWORD style, DWORD ex_style, UINT dpi);

// The system's message font at `dpi`.
LOGFONTW message_font(UINT dpi);

// The DPI of the primary monitor at sign-in, to which the system scales
// whatever it measures for a window without a DPI of its own.
UINT system_dpi();

}  // namespace wallpaper
