#pragma once

#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "switcher/cycle/wallpaper_switcher.h"
#include "window/control_window.h"
#include "window/single_instance.h"
#include "window/win_handles.h"
#include "window/window_class.h"

namespace wallpaper {

// The process's main thread once it is the session's switcher: the control
// window (closed by the user and made again on a later start), the closing
// notice, the hand-over from a later start, and when the process ends.
//
// The process lives while the window is open or the switching runs. With the
// window closed it has no visible window, yet its thread still reads
// messages: a later start reaches it through a message-only window.
class Application {
public:
    // Runs for each control window made, the first and any made again; what
    // it returns (additions to the window, such as items of its system menu)
    // lives as long as that window.
    using WindowExtras = std::function<std::shared_ptr<void>(ControlWindow& window)>;

    // Takes the messages of `handover` (made before any box could show),
    // shows the control window and starts the switching.
    Application(HINSTANCE instance, HandoverWindow& handover, WallpaperSwitcher& switcher,
                int show_command, WindowExtras extras = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Reads the thread's messages until the process has nothing more to do:
    // the window is closed and the switching has ended, or a later start
    // asked this stopped copy to end. Rethrows what a message handler threw.
    void run();

    // Acts on a start's switch (the start's own, after the window shows).
    void act_on(StartCommand command);

    // True when a later start asked this copy to end.
    bool ending() const { return ending_; }

private:
    std::optional<LRESULT> handle_message(UINT message, WPARAM wparam, LPARAM lparam);

    void open_window(int show_command);
    void close_window();
    HandoverAnswer on_started_again(StartCommand command);
    // Ends the switching and the process; the choices are kept already.
    HandoverAnswer quit();
    void on_window_closed();
    // Ends the message loop once nothing holds the process any more.
    void quit_when_done();

    HINSTANCE instance_;
    WallpaperSwitcher& switcher_;
    // Message-only; its name is the session's hand-over name.
    HandoverWindow& handover_;
    const WindowExtras extras_;
    std::optional<ControlWindow> window_;
    // Declared after window_, so it goes first.
    std::shared_ptr<void> window_extras_;
    // Where the control window was when it was closed.
    std::optional<POINT> window_corner_;
    bool switching_ended_ = false;
    int notices_open_ = 0;
    bool ending_ = false;
    std::exception_ptr failure_;
};

}  // namespace wallpaper
