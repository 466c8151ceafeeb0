#pragma once

#include <windows.h>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "switcher/cycle/wallpaper_switcher.h"
#include "window/win_handles.h"
#include "window/window_class.h"

namespace wallpaper {

// Posted to the window when the switching's trouble changed.
inline constexpr UINT trouble_changed_message = WM_APP + 0x160;

// The small translucent window that drives the switcher: "change category",
// "next picture" and "stop" buttons, the category label and the interval
// field. Everything here runs on the thread that created the window, except
// the next-picture button's fetch.
class ControlWindow {
public:
    // Creates and shows the window with its corner at `corner` (by default
    // the program's place near the top right), moved onto the work area
    // where needed. `closed` runs when the user has closed the window.
    // Throws WindowError naming the step that failed.
    ControlWindow(HINSTANCE instance, WallpaperSwitcher& switcher, int show_command,
                  std::optional<POINT> corner, std::function<void()> closed);
    ~ControlWindow();
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;

    // Null once the window has been closed.
    HWND hwnd() const { return hwnd_; }
    // Shows the window where it is, restored if minimised, in front.
    void bring_to_front() const;
    // The window's corner on the screen (as it was when it was closed), at
    // its normal size and place even while it is minimised.
    POINT corner() const { return hwnd_ ? restored_corner() : corner_; }

    // Sees every message first; returns true for one it has handled. Used by
    // additions to the window that keep their code apart (the system menu's
    // picture services item).
    using MessageHook = std::function<bool(UINT message, WPARAM wparam, LPARAM lparam)>;
    void set_message_hook(MessageHook hook) { hook_ = std::move(hook); }

    // The category label's tooltip: where the picture on the desktop came
    // from (Bing's copyright line, the file's name); none while empty.
    // Ignored while the label says why the switching fails.
    void show_origin(const std::wstring& caption);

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
    // Sets the label's text and makes the label as wide as the text, up to
    // the field, or with `over_field` up to the window's edge, the field
    // hidden meanwhile.
    void show_label(std::wstring text, bool over_field = false);
    // The category in force, or after failed cycles the category and why.
    void show_category();
    void show_tooltip(const std::wstring& caption);
    POINT restored_corner() const;
    void on_command(int id, int code);
    // The next-picture button: fetch, save and apply on a thread of their own
    // while the window takes no input; on_next_done makes it usable again.
    void fetch_next_picture();
    // Disables (greys) or enables the window, its buttons and its field.
    void show_busy(bool busy);
    void on_next_done();
    // The failure's reason has been shown long enough: the category again.
    void on_failure_shown();
    void draw_button(const DRAWITEMSTRUCT& item) const;

    WallpaperSwitcher& switcher_;
    WindowClass class_;
    Font font_;
    HWND hwnd_ = nullptr;
    std::array<HWND, 3> buttons_{};
    HWND label_ = nullptr;
    HWND input_ = nullptr;
    // Owned by the window, so it goes with it; made with the first origin.
    HWND tooltip_ = nullptr;
    std::wstring origin_caption_;
    bool trouble_shown_ = false;  // the label says why the switching fails
    std::wstring label_text_;
    bool label_over_field_ = false;
    std::function<void()> closed_;
    // Where the window was when it was closed.
    POINT corner_{};
    // The DPI the layout is for; 0 until the first layout.
    UINT dpi_ = 0;
    std::exception_ptr failure_;
    std::thread next_fetch_;
    // What the fetch threw; written by its thread before it posts its end.
    std::exception_ptr next_failure_;
    // WM_CLOSE came while a picture was being fetched.
    bool close_pending_ = false;
    MessageHook hook_;
};

}  // namespace wallpaper
