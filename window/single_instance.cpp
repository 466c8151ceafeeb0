#include "window/single_instance.h"

#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "window/last_error.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using KernelHandle = UniqueHandle<HANDLE, &CloseHandle>;

struct LocalFreeDeleter {
    void operator()(wchar_t* text) const { LocalFree(text); }
};

// The user's SID as text ("S-1-5-21-..."): two users who share a session
// (one started through "Run as") still get a switcher each.
std::wstring user_sid() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
        throw_last_error(Message::identify_user);
    }
    const KernelHandle token(opened);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        throw_last_error(Message::identify_user);
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                &text)) {
        throw_last_error(Message::identify_user);
    }
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(text);
    return text;
}

// "Local\": the session's own namespace, so each session has its own mutex.
std::wstring mutex_name() { return L"Local\\WallpaperSwitcher-" + user_sid(); }

}  // namespace

std::wstring handover_window_name() {
    // Windows are the session's own already; the SID keeps users apart.
    return L"WallpaperSwitcher-" + user_sid();
}

InstanceLock::InstanceLock() : mutex_(CreateMutexW(nullptr, FALSE, mutex_name().c_str())) {
    if (!mutex_) throw_last_error(Message::check_running);
}

InstanceLock::~InstanceLock() {
    if (held_) ReleaseMutex(mutex_.get());
}

bool InstanceLock::claim(std::chrono::milliseconds timeout) {
    if (held_) return true;
    const DWORD result = WaitForSingleObject(mutex_.get(), static_cast<DWORD>(timeout.count()));
    // Abandoned: the copy that held it ended without releasing it (ended from
    // Task Manager, or after it was asked to end).
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    if (result == WAIT_FAILED) throw_last_error(Message::check_running);
    return held_;
}

StartOutcome hand_over_to_running_copy(InstanceLock& lock) {
    using Clock = std::chrono::steady_clock;
    const std::wstring name = handover_window_name();
    // The running copy may be starting (no hand-over window yet) or ending
    // (its window gone, the mutex not yet released); both take moments.
    const auto deadline = Clock::now() + 10s;
    do {
        if (lock.claim(50ms)) return StartOutcome::first;
        HWND running = FindWindowExW(HWND_MESSAGE, nullptr, handover_class_name, name.c_str());
        if (!running) continue;
        DWORD process = 0;
        GetWindowThreadProcessId(running, &process);
        // The user started this copy, so it may pass the foreground on to the
        // copy that brings its window to the front.
        AllowSetForegroundWindow(process);
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(running, started_again_message, 0, 0, SMTO_ABORTIFHUNG, 5000,
                                 &answer)) {
            continue;
        }
        switch (static_cast<HandoverAnswer>(answer)) {
            case HandoverAnswer::shown:
                return StartOutcome::handed_over;
            case HandoverAnswer::ending:
                // It ends at once; only a fetch stuck on a silent server
                // keeps it a few seconds longer.
                if (lock.claim(10s)) return StartOutcome::first;
                break;
        }
    } while (Clock::now() < deadline);
    return StartOutcome::no_answer;
}

}  // namespace wallpaper
