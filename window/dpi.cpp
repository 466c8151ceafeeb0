#include "window/dpi.h"

#include "window/last_error.h"
#include "window/win_handles.h"

namespace wallpaper {
namespace {

// `Function` from `module`, or nullptr where the module or the function is
// missing.
template <typename Function>
Function function_of(HMODULE module, const char* name) {
    if (!module) return nullptr;
    // Through void (*)(): GCC's -Wcast-function-type accepts that as the
    // generic function pointer type; FARPROC itself would warn.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

DpiCalls DpiCalls::of_system() {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    // From System32 only; Windows 7 and 8 have no shcore.dll, and a Windows 7
    // without the update that knows the flag refuses it: both mean "none".
    // Loaded for the rest of the process.
    const HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    DpiCalls calls;
    calls.dpi_for_window = function_of<decltype(calls.dpi_for_window)>(user32, "GetDpiForWindow");
    calls.dpi_for_monitor =
        function_of<decltype(calls.dpi_for_monitor)>(shcore, "GetDpiForMonitor");
    calls.parameters_for_dpi =
        function_of<decltype(calls.parameters_for_dpi)>(user32, "SystemParametersInfoForDpi");
    calls.adjust_for_dpi =
        function_of<decltype(calls.adjust_for_dpi)>(user32, "AdjustWindowRectExForDpi");
    return calls;
}

DpiCalls& dpi_calls() {
    static DpiCalls calls = DpiCalls::of_system();
    return calls;
}

UINT system_dpi() {
    WindowDc screen(nullptr);
    const int dpi = screen.get() ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT window_dpi(HWND hwnd) {
    const DpiCalls& calls = dpi_calls();
    if (calls.dpi_for_window) {
        if (const UINT dpi = calls.dpi_for_window(hwnd)) return dpi;
    }
    if (calls.dpi_for_monitor) {
        UINT x = 0;
        UINT y = 0;
        constexpr int effective_dpi = 0;  // MDT_EFFECTIVE_DPI
        if (SUCCEEDED(calls.dpi_for_monitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST),
                                            effective_dpi, &x, &y)) &&
            y > 0) {
            return y;
        }
    }
    return system_dpi();
}

SIZE outer_size(SIZE client, DWORD style, DWORD ex_style, UINT dpi) {
    const DpiCalls& calls = dpi_calls();
    RECT rect{0, 0, client.cx, client.cy};
    // Without the per-DPI call (before 1607) the system does not scale the
    // frame for the monitor either: it keeps the system DPI's frame.
    const BOOL done = calls.adjust_for_dpi
                          ? calls.adjust_for_dpi(&rect, style, FALSE, ex_style, dpi)
                          : AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    if (!done) throw_last_error(Message::compute_window_size);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

LOGFONTW message_font(UINT dpi) {
    const DpiCalls& calls = dpi_calls();
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (calls.parameters_for_dpi) {
        if (!calls.parameters_for_dpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi)) {
            throw_last_error(Message::read_system_font);
        }
        return metrics.lfMessageFont;
    }
    // Older systems give the font for the system DPI; on a monitor with
    // another scale it is scaled here, as the system scales the rest.
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
        throw_last_error(Message::read_system_font);
    }
    LOGFONTW font = metrics.lfMessageFont;
    font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(system_dpi()));
    return font;
}

}  // namespace wallpaper
