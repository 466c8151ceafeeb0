#pragma once

#include <windows.h>

#include "platform/unique_handle.h"

// Move-only owners of the GDI and USER handles the window code creates.
namespace wallpaper {

using Font = UniqueHandle<HFONT, &DeleteObject>;
using Brush = UniqueHandle<HBRUSH, &DeleteObject>;
// A window this code created and destroys itself.
using UniqueWindow = UniqueHandle<HWND, &DestroyWindow>;

// The client-area DC of a window, for measuring text.
class WindowDc {
public:
    explicit WindowDc(HWND hwnd) : hwnd_(hwnd), dc_(GetDC(hwnd)) {}
    ~WindowDc() {
        if (dc_) ReleaseDC(hwnd_, dc_);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;

    HDC get() const { return dc_; }

private:
    HWND hwnd_;
    HDC dc_;
};

// Selects a GDI object into a DC for one scope and puts the previous one back.
class SelectedObject {
public:
    SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~SelectedObject() {
        if (previous_ && previous_ != HGDI_ERROR) SelectObject(dc_, previous_);
    }
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

}  // namespace wallpaper
