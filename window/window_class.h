#pragma once

#include <windows.h>

namespace wallpaper {

// A window class registered for the lifetime of this object.
class WindowClass {
public:
    // Throws WindowError with the system's reason when registering fails.
    WindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure);
    ~WindowClass();
    WindowClass(const WindowClass&) = delete;
    WindowClass& operator=(const WindowClass&) = delete;

    const wchar_t* name() const { return name_; }

private:
    HINSTANCE instance_;
    const wchar_t* name_;
};

}  // namespace wallpaper
