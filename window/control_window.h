#pragma once

#include <windows.h>

#include <array>
#include <exception>
#include <string>

#include "switcher/wallpaper_switcher.h"
#include "window/win_handles.h"
#include "window/window_class.h"

namespace wallpaper {

// The small translucent window that drives the switcher: "change category",
// "next picture" and "stop" buttons, the category label and the interval
// field. Everything here runs on the thread that created the window.
class ControlWindow {
public:
    // Creates and shows the window; throws WindowError naming the step
    // that failed.
    ControlWindow(HINSTANCE instance, WallpaperSwitcher& switcher, int show_command);
    ~ControlWindow();
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;

    // Null once the window has been closed.
    HWND hwnd() const { return hwnd_; }

    // Rethrows what a message handler threw. Such an exception cannot leave
    // through the system's frames, so the window closes and keeps it here.
    void rethrow_failure() const;

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

    // Destroys the window (and its controls) unless the user closed it already.
    void destroy();
    HWND create_control(const wchar_t* window_class, const std::wstring& text, DWORD style,
                        DWORD ex_style, int id);
    // Font, control sizes and positions for the monitor's DPI.
    void apply_dpi(UINT dpi);
    // The outer size that holds the client area at `dpi`.
    SIZE frame_size(UINT dpi) const;
    // Sets the label's text and makes the label as wide as the text.
    void show_label(std::wstring text);
    void on_command(int id, int code);
    void draw_button(const DRAWITEMSTRUCT& item) const;

    WallpaperSwitcher& switcher_;
    WindowClass class_;
    Font font_;
    Brush label_brush_;
    Brush input_brush_;
    HWND hwnd_ = nullptr;
    std::array<HWND, 3> buttons_{};
    HWND label_ = nullptr;
    HWND input_ = nullptr;
    std::wstring label_text_;
    // The DPI the layout is for; 0 until the first layout.
    UINT dpi_ = 0;
    std::exception_ptr failure_;
};

}  // namespace wallpaper
