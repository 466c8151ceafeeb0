#include "window/application.h"

#include <string>
#include <utility>

#include "window/last_error.h"

namespace wallpaper {
namespace {

// Posted to the application's own window.
constexpr UINT window_closed_message = WM_APP + 21;
constexpr UINT switching_ended_message = WM_APP + 22;

// Said each time the control window is closed while pictures may keep changing.
void show_closing_notice(HINSTANCE instance) {
    // The notice needs a top-level owner of its own; this one is never shown.
    const UniqueWindow owner(CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                             nullptr, instance, nullptr));
    MessageBoxW(owner.get(), to_utf16(text_of(Message::closing_notice)).c_str(),
                to_utf16(text_of(Message::closing_notice_caption)).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

// The menu key or Shift+F10 on the control window or one of its buttons (the
// interval field keeps its own menu, as fields do). The system would send
// WM_CONTEXTMENU for them too, but not through IsDialogMessage's handling
// of a button's keys on every system.
bool opens_menu(HWND window, const MSG& message) {
    if (message.hwnd != window && !IsChild(window, message.hwnd)) return false;
    const bool apps =
        (message.message == WM_KEYDOWN || message.message == WM_KEYUP) && message.wParam == VK_APPS;
    const bool shift_f10 = (message.message == WM_SYSKEYDOWN || message.message == WM_SYSKEYUP) &&
                           message.wParam == VK_F10 && GetKeyState(VK_SHIFT) < 0;
    if (!apps && !shift_f10) return false;
    wchar_t name[16] = {};
    GetClassNameW(message.hwnd, name, 16);
    return lstrcmpiW(name, L"Edit") != 0;
}

}  // namespace

Application::Application(HINSTANCE instance, HandoverWindow& handover, WallpaperSwitcher& switcher,
                         int show_command, WindowExtras extras)
    : instance_(instance), switcher_(switcher), handover_(handover), extras_(std::move(extras)) {
    handover_.set_handler(
        [this](UINT message, WPARAM wparam, LPARAM lparam) -> std::optional<LRESULT> {
            try {
                return handle_message(message, wparam, lparam);
            } catch (...) {
                // Unwinding through the system's frames is undefined; run()
                // rethrows.
                if (!failure_) failure_ = std::current_exception();
                PostQuitMessage(1);
                return 0;
            }
        });
    try {
        open_window(show_command);
    } catch (...) {
        handover_.set_handler({});
        throw;
    }
    const HWND self = handover_.hwnd();
    switcher_.start([self] { PostMessageW(self, switching_ended_message, 0, 0); });
}

Application::~Application() {
    // No handler may run on a half-destroyed object.
    handover_.set_handler({});
}

void Application::run() {
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) break;
        if (got == -1) throw_last_error(Message::read_window_messages);
        if (window_ && window_->hwnd() && opens_menu(window_->hwnd(), message)) {
            // Sent once, on the key's press; its release is swallowed too.
            if (message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN) {
                SendMessageW(window_->hwnd(), WM_CONTEXTMENU,
                             reinterpret_cast<WPARAM>(window_->hwnd()), -1);
            }
            continue;
        }
        // Tab moves between the controls and Space presses a button, as in a
        // dialog box.
        if (window_ && window_->hwnd() && IsDialogMessageW(window_->hwnd(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (failure_) std::rethrow_exception(failure_);
}

std::optional<LRESULT> Application::handle_message(UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
        case started_again_message:
            return static_cast<LRESULT>(on_started_again(static_cast<StartCommand>(wparam)));
        case window_closed_message:
            on_window_closed();
            return 0;
        case switching_ended_message:
            switching_ended_ = true;
            quit_when_done();
            return 0;
    }
    return std::nullopt;
}

void Application::open_window(int show_command) {
    close_window();
    const HWND self = handover_.hwnd();
    window_.emplace(instance_, switcher_, show_command, window_corner_,
                    [self] { PostMessageW(self, window_closed_message, 0, 0); });
    if (extras_) window_extras_ = extras_(*window_);
}

void Application::close_window() {
    window_extras_.reset();
    window_.reset();
}

void Application::act_on(StartCommand command) {
    if (command == StartCommand::show) return;
    if (command == StartCommand::quit) {
        quit();
        return;
    }
    if (window_ && window_->hwnd()) {
        PostMessageW(window_->hwnd(), start_command_message, static_cast<WPARAM>(command), 0);
    }
}

HandoverAnswer Application::quit() {
    ending_ = true;
    switcher_.quit();
    PostQuitMessage(0);
    return HandoverAnswer::ending;
}

HandoverAnswer Application::on_started_again(StartCommand command) {
    if (ending_) return HandoverAnswer::ending;
    if (command == StartCommand::quit) return quit();
    if (window_ && window_->hwnd()) {
        window_->bring_to_front();
        act_on(command);
        return HandoverAnswer::shown;
    }
    if (!switcher_.switching()) {
        // Stopped, with the window closed: this copy only waits out its last
        // interval. The new start takes over at once; the picture that
        // waited is dropped, and the image file stays whole.
        ending_ = true;
        switcher_.quit();
        PostQuitMessage(0);
        return HandoverAnswer::ending;
    }
    // Made again where it was, with the switcher's state in force. (A
    // closing message still on its way finds the new window and ignores it.)
    open_window(SW_SHOWNORMAL);
    window_->bring_to_front();
    act_on(command);
    return HandoverAnswer::shown;
}

void Application::on_window_closed() {
    // The window may have been made again since it posted this.
    if (!window_ || window_->hwnd()) return;
    window_->rethrow_failure();
    window_corner_ = window_->corner();
    close_window();
    ++notices_open_;
    show_closing_notice(instance_);
    --notices_open_;
    quit_when_done();
}

void Application::quit_when_done() {
    if (ending_) {
        PostQuitMessage(0);
        return;
    }
    // The notice's own message loop would end with the quit message; the
    // process ends once the user has read it.
    if (notices_open_ > 0 || (window_ && window_->hwnd())) return;
    if (switching_ended_) PostQuitMessage(0);
}

}  // namespace wallpaper
