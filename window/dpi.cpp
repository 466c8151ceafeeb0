#include "window/dpi.h"

#include "window/last_error.h"
#include "window/win_handles.h"

namespace wallpaper {
namespace {

// `Function` from user32, or nullptr on systems that do not have it.
template <typename Function>
Function user32_function(const char* name) {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32) return nullptr;
    // Through void (*)(): GCC's -Wcast-function-type accepts that as the
    // generic function pointer type; FARPROC itself would warn.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(user32, name)));
}

UINT system_dpi() {
    WindowDc screen(nullptr);
    const int dpi = screen.get() ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

UINT window_dpi(HWND hwnd) {
    static const auto get_dpi_for_window =
        user32_function<decltype(&GetDpiForWindow)>("GetDpiForWindow");
    if (get_dpi_for_window) {
        if (const UINT dpi = get_dpi_for_window(hwnd)) return dpi;
    }
    return system_dpi();
}

SIZE outer_size(SIZE client, DWORD style, DWORD ex_style, UINT dpi) {
    static const auto adjust_for_dpi =
        user32_function<decltype(&AdjustWindowRectExForDpi)>("AdjustWindowRectExForDpi");
    RECT rect{0, 0, client.cx, client.cy};
    const BOOL done = adjust_for_dpi ? adjust_for_dpi(&rect, style, FALSE, ex_style, dpi)
                                     : AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    if (!done) throw_last_error(Message::compute_window_size);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

LOGFONTW message_font(UINT dpi) {
    static const auto parameters_for_dpi =
        user32_function<decltype(&SystemParametersInfoForDpi)>("SystemParametersInfoForDpi");
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    const BOOL done =
        parameters_for_dpi
            ? parameters_for_dpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi)
            : SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    if (!done) throw_last_error(Message::read_system_font);
    return metrics.lfMessageFont;
}

}  // namespace wallpaper
