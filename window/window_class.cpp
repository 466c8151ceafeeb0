#include "window/window_class.h"

#include "window/last_error.h"
#include "window/resource_ids.h"

namespace wallpaper {

namespace {

// The program's icon at the size the system asks for; shared, so never freed.
HICON load_app_icon(HINSTANCE instance, int width_metric, int height_metric) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                         GetSystemMetrics(width_metric),
                                         GetSystemMetrics(height_metric), LR_SHARED));
}

}  // namespace

WindowClass::WindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure)
    : instance_(instance), name_(name) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    // Title bar and Alt+Tab use the small and large icon; the taskbar either.
    window_class.hIcon = load_app_icon(instance, SM_CXICON, SM_CYICON);
    window_class.hIconSm = load_app_icon(instance, SM_CXSMICON, SM_CYSMICON);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = name;
    if (!RegisterClassExW(&window_class)) throw_last_error(Message::register_window_class);
}

WindowClass::~WindowClass() { UnregisterClassW(name_, instance_); }

}  // namespace wallpaper
