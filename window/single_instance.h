#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "platform/unique_handle.h"

// One switcher per user session. The copy that switches holds a mutex named
// for the session and the user, and keeps a message-only window of the same
// name; a later start finds that window and asks the copy to show itself.
// Other sessions (fast user switching) and other users have names of their
// own, so their copies stay independent.
namespace wallpaper {

// Sent by a later start to the running copy's hand-over window; WPARAM is
// unused, the answer is a HandoverAnswer.
inline constexpr UINT started_again_message = WM_APP + 20;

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

// The mutex that makes a copy the session's switcher.
class InstanceLock {
public:
    // Opens (or creates) the session's mutex; throws on failure.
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

// Called when `lock` is held by another copy: hands the start over to it, or
// waits for it to end when it is ending anyway.
StartOutcome hand_over_to_running_copy(InstanceLock& lock);

}  // namespace wallpaper
