#include "window/single_instance.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) throw_last_error(Message::identify_user);
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(text);
    return text;
}

struct SecurityDescriptorDeleter {
    void operator()(void* descriptor) const { LocalFree(descriptor); }
};
using SecurityDescriptor = std::unique_ptr<void, SecurityDescriptorDeleter>;

// Owned by the user, and open to the user alone ("P": no inherited entries).
SecurityDescriptor user_only_descriptor() {
    const std::wstring sid = current_user_sid();
    const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        throw_last_error(Message::check_running);
    }
    return SecurityDescriptor(descriptor);
}

// The SID of the account that owns the kernel object, as text.
std::wstring owner_of(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        throw WindowError(Message::check_running, system_error_text(status));
    }
    const SecurityDescriptor held(descriptor);
    return sid_text(owner);
}

}  // namespace

DWORD current_session_id() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        throw_last_error(Message::identify_user);
    }
    return session;
}

std::wstring current_user_sid() {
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
    return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// "Local\": the session's own namespace; the session's id and the user's SID
// in the name as well, so the name says whose switcher it is.
std::wstring instance_mutex_name() { return L"Local\\" + handover_window_name(); }

std::wstring handover_window_name() {
    const std::string session = std::to_string(current_session_id());
    return L"WallpaperSwitcher-" + std::wstring(session.begin(), session.end()) + L"-" +
           current_user_sid();
}

InstanceLock::InstanceLock() {
    const SecurityDescriptor descriptor = user_only_descriptor();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    mutex_.reset(CreateMutexW(&attributes, FALSE, instance_mutex_name().c_str()));
    // Another account made it first, open only to itself.
    if (!mutex_ && GetLastError() == ERROR_ACCESS_DENIED) {
        throw WindowError(Message::instance_name_taken, "");
    }
    if (!mutex_) throw_last_error(Message::check_running);
    // It existed already: it must be one of this user's copies, not one that
    // another account made first to stand in for it.
    if (GetLastError() == ERROR_ALREADY_EXISTS && owner_of(mutex_.get()) != current_user_sid()) {
        throw WindowError(Message::instance_name_taken, "");
    }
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

namespace {

// A later start while this copy shows a box (a settings warning, before its
// window exists): the box comes to the front; the user answers it first.
BOOL CALLBACK bring_box_to_front(HWND hwnd, LPARAM) {
    if (!IsWindowVisible(hwnd)) return TRUE;
    SetForegroundWindow(hwnd);
    return FALSE;
}

}  // namespace

HandoverWindow::HandoverWindow(HINSTANCE instance)
    : class_(instance, handover_class_name, &HandoverWindow::window_proc) {
    if (!CreateWindowExW(0, class_.name(), handover_window_name().c_str(), 0, 0, 0, 0, 0,
                         HWND_MESSAGE, nullptr, instance, this)) {
        throw_last_error(Message::create_handover_window);
    }
    // Only this message: the window takes no other from a lower level. A
    // refusal only keeps an elevated copy from being reached.
    CHANGEFILTERSTRUCT status{};
    status.cbSize = sizeof status;
    handover_allowed_ = ChangeWindowMessageFilterEx(hwnd_.get(), started_again_message,
                                                    MSGFLT_ALLOW, &status) != FALSE;
}

LRESULT CALLBACK HandoverWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<HandoverWindow*>(
            reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_.reset(hwnd);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    auto* self = reinterpret_cast<HandoverWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->handler_) {
        if (const std::optional<LRESULT> answer = self->handler_(message, wparam, lparam)) {
            return *answer;
        }
    } else if (self && message == started_again_message) {
        EnumThreadWindows(GetCurrentThreadId(), bring_box_to_front, 0);
        return static_cast<LRESULT>(HandoverAnswer::shown);
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

StartCommand start_command(int count, const wchar_t* const* arguments) {
    static constexpr std::pair<std::wstring_view, StartCommand> switches[] = {
        {L"--previous", StartCommand::previous}, {L"--keep", StartCommand::keep},
        {L"--refuse", StartCommand::refuse},     {L"--history", StartCommand::history},
        {L"--sources", StartCommand::sources},   {L"--quit", StartCommand::quit},
    };
    for (int at = 0; at < count; ++at) {
        for (const auto& [name, command] : switches) {
            if (arguments[at] && arguments[at] == name) return command;
        }
    }
    return StartCommand::show;
}

StartOutcome hand_over_to_running_copy(InstanceLock& lock, StartCommand command) {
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
        if (!SendMessageTimeoutW(running, started_again_message, static_cast<WPARAM>(command), 0,
                                 SMTO_ABORTIFHUNG, 5000, &answer)) {
            continue;
        }
        switch (static_cast<HandoverAnswer>(answer)) {
            case HandoverAnswer::shown:
                return StartOutcome::handed_over;
            case HandoverAnswer::ending:
                // It ends at once; only a fetch stuck on a silent server
                // keeps it a few seconds longer.
                if (lock.claim(10s)) {
                    return command == StartCommand::quit ? StartOutcome::handed_over
                                                         : StartOutcome::first;
                }
                break;
        }
    } while (Clock::now() < deadline);
    return StartOutcome::no_answer;
}

}  // namespace wallpaper
