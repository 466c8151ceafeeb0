#include "window/window_class.h"

#include "window/last_error.h"

namespace wallpaper {

WindowClass::WindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure)
    : instance_(instance), name_(name) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = name;
    if (!RegisterClassExW(&window_class)) throw_last_error("registering the window class");
}

WindowClass::~WindowClass() { UnregisterClassW(name_, instance_); }

}  // namespace wallpaper
