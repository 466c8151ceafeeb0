#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/unique_handle.h"
#include "window/win_handles.h"
#include "window/window_class.h"

// One switcher per user session. The copy that switches holds a mutex named
// for the session and the user, and keeps a message-only window of the same
// name; a later start finds that window and asks the copy to show itself.
// Other sessions (fast user switching) and other users have names of their
// own, so their copies stay independent. The mutex is made with an owner and
// a DACL of the user alone; a mutex of that name that another account made
// first is refused, so nobody else can stand in for the running copy.
namespace wallpaper {

// Sent by a later start to the running copy's hand-over window; WPARAM is
// the StartCommand, the answer is a HandoverAnswer.
inline constexpr UINT started_again_message = WM_APP + 20;

// Posted to the control window with a StartCommand other than show and quit
// in WPARAM: a later start's switch, or the start's own once its window is up.
inline constexpr UINT start_command_message = WM_APP + 23;

// What a start asks for: its window (no switch), or what a switch names.
// The numbers travel in WPARAM between copies of any version.
enum class StartCommand : WPARAM {
    show = 0,
    previous = 1,  // --previous
    keep = 2,      // --keep
    refuse = 3,    // --refuse
    history = 4,   // --history
    sources = 5,   // --sources
    quit = 6,      // --quit
};

// The command of a start's arguments (without the program's name): the
// first switch it knows; show when there is none.
StartCommand start_command(int count, const wchar_t* const* arguments);

enum class HandoverAnswer : LRESULT {
    // The running copy shows its window; the later start has nothing to do.
    shown = 1,
    // The running copy had been stopped and only waited out its last
    // interval; it ends now, and the later start takes over.
    ending = 2,
};

// The class and the name of the hand-over window, for this session and user.
inline constexpr wchar_t handover_class_name[] = L"WallpaperSwitcherHandover";
std::wstring handover_window_name();
// The mutex's name: "Local\\WallpaperSwitcher-<session id>-<user SID>".
std::wstring instance_mutex_name();
// The id of this process's session, and its user's SID as text ("S-1-5-21-…").
DWORD current_session_id();
std::wstring current_user_sid();

// The mutex that makes a copy the session's switcher.
class InstanceLock {
public:
    // Opens (or creates) the session's mutex; throws WindowError on failure,
    // and when the mutex of that name belongs to another account.
    InstanceLock();
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the mutex, waiting up to `timeout` for the copy that holds it to
    // end; true once this process holds it.
    bool claim(std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

private:
    UniqueHandle<HANDLE, &CloseHandle> mutex_;
    bool held_ = false;
};

enum class StartOutcome {
    // No other copy runs (any more); `lock` is held: start switching.
    first,
    // The running copy shows its window; this start ends.
    handed_over,
    // The running copy neither answered nor ended within a few seconds.
    no_answer,
};

// The message-only window a later start finds by its name. It is made as soon
// as this copy holds the lock, before any box can show, so a later start is
// always answered: until a handler is set (the application's), by bringing
// this copy's box to the front. Later starts may run at a lower integrity
// level than this copy (this one started "as administrator"), so the system
// lets their message through to this window.
class HandoverWindow {
public:
    // The answer to a message, or nullopt for the system's default handling.
    using Handler =
        std::function<std::optional<LRESULT>(UINT message, WPARAM wparam, LPARAM lparam)>;

    // Throws WindowError when the window cannot be made.
    explicit HandoverWindow(HINSTANCE instance);
    HandoverWindow(const HandoverWindow&) = delete;
    HandoverWindow& operator=(const HandoverWindow&) = delete;

    HWND hwnd() const { return hwnd_.get(); }
    // Replaces the handler; an empty one brings back the start-up answer.
    void set_handler(Handler handler) { handler_ = std::move(handler); }
    // True when started_again_message passes the system's filter for
    // messages from lower integrity levels (ChangeWindowMessageFilterEx).
    bool lets_handover_through() const { return handover_allowed_; }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    WindowClass class_;
    // Before hwnd_, so it is still there while the window is destroyed.
    Handler handler_;
    UniqueWindow hwnd_;
    bool handover_allowed_ = false;
};

// Called when `lock` is held by another copy: hands the start and its
// `command` over to it, or waits for it to end when it is ending anyway. For
// StartCommand::quit a copy that ends is the outcome handed_over.
StartOutcome hand_over_to_running_copy(InstanceLock& lock,
                                       StartCommand command = StartCommand::show);

}  // namespace wallpaper
