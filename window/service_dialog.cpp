/*
 * Runs the modal dialog in which the user edits, tests and saves the three service hosts.
 * show_service_dialog keeps a ServiceDialog on its stack and hands its address to the window,
 * where procedure finds it again and passes messages to handle. Testing starts one detached thread
 * for each category whose host parses; the results come back as posted messages through a Mailbox
 * that the threads share with the dialog. Saving parses all the fields first, then writes the
 * store, and last updates the switcher and the hosts in force. On destruction the mailbox is
 * cleared before the queue is emptied, so no result leaks.
 */
#include "window/service_dialog.h"

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/file_steps.h"
#include "platform/win_text.h"
#include "switcher/categories.h"
#include "switcher/service_check.h"
#include "window/last_error.h"
#include "window/messages.h"
#include "window/service_dialog_ids.h"

namespace wallpaper {
namespace {

// Above WM_USER, where the dialog manager has messages of its own. Its lParam is a CheckResult
// that the receiver must delete.
constexpr UINT check_done = WM_APP + 0x140;
// Index i means the same host here, in host_names, in service_hosts and in ServiceHostNames; a
// change of order must be made in all of them.
constexpr std::array<int, 3> host_fields = {IDC_HOST_A, IDC_HOST_B, IDC_HOST_C};
constexpr std::array<const char*, 3> host_names = {"服务 A", "服务 B", "服务 C"};
// The host each category, 1 to 5, fetches from.
constexpr std::array<ServiceHost, category_count> category_hosts = {
    ServiceHost::a, ServiceHost::b, ServiceHost::a, ServiceHost::a, ServiceHost::c};

// Where the checks, on threads of their own, send their results. The dialog
// may be gone by the time a check ends; then the result is dropped.
struct Mailbox {
    // Guards `dialog`, and is held while posting as well, so the window cannot be forgotten
    // between the test for it and the post.
    std::mutex mutex;
    HWND dialog = nullptr;
};

// Made on the heap by a check's thread. Once posted it belongs to the message: handle frees it on
// arrival, forget_checks if it is still queued at the end.
struct CheckResult {
    unsigned round;
    int category;
    EndpointCheck check;
};

std::wstring dialog_text(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    // One more than the text, since GetWindowTextW counts the closing null in the buffer size.
    // "abc" gives length 3, a buffer of 4 and a result of 3, to which the string is then cut; an
    // empty field ends as an empty string.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

void set_text(HWND dialog, int id, const std::string& utf8) {
    SetDlgItemTextW(dialog, id, to_utf16(utf8).c_str());
}

void show_message(HWND owner, const std::string& text, UINT icon) {
    MessageBoxW(owner, to_utf16(text).c_str(), to_utf16(text_of(Message::services_caption)).c_str(),
                MB_OK | icon);
}

// Empty when no host is a placeholder, which fill takes to mean that nothing is missing.
std::string categories_without_service(const ServiceHostNames& hosts) {
    std::string list;
    for (const ServiceHost host : service_hosts) {
        if (!is_placeholder_host(hosts[static_cast<std::size_t>(host)])) continue;
        if (!list.empty()) list += "、";
        list += host_categories(host);
    }
    return list;
}

class ServiceDialog {
public:
    explicit ServiceDialog(ServiceDialogContext& context) : context_(context) {}

    static INT_PTR CALLBACK procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        auto* self = reinterpret_cast<ServiceDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
        // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find the slot still zero and get
        // the default handling.
        if (!self) return FALSE;
        try {
            return self->handle(dialog, message, wparam, lparam);
        } catch (const std::exception& error) {
            // Nothing may unwind through the system's frames.
            show_message(dialog,
                         std::string(text_of(Message::services_dialog_failed)) + error.what(),
                         MB_ICONERROR);
            return TRUE;
        }
    }

private:
    INT_PTR handle(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_INITDIALOG:
                dialog_ = dialog;
                // Lets the opener post IDCANCEL to the dialog while it runs; WM_DESTROY takes it
                // back.
                context_.dialog = dialog;
                {
                    std::lock_guard lock(mailbox_->mutex);
                    mailbox_->dialog = dialog;
                }
                fill();
                return TRUE;
            case WM_COMMAND:
                switch (LOWORD(wparam)) {
                    case IDC_SERVICES_TEST:
                        test();
                        return TRUE;
                    case IDOK:
                        // A refused or failed save leaves the dialog open with what the user
                        // typed.
                        if (save()) close(IDOK);
                        return TRUE;
                    case IDCANCEL:
                        close(IDCANCEL);
                        return TRUE;
                }
                return FALSE;
            case check_done: {
                // Owned before the round is compared, so an outdated result is freed too.
                const std::unique_ptr<CheckResult> result(reinterpret_cast<CheckResult*>(lparam));
                if (result->round == round_) {
                    set_text(dialog_, IDC_RESULT_FIRST + result->category - 1, result->check.text);
                }
                return TRUE;
            }
            case WM_DESTROY:
                // Done while the window handle still exists, because PeekMessageW needs it to find
                // the queued results.
                forget_checks();
                context_.dialog = nullptr;
                return FALSE;
        }
        return FALSE;
    }

    void fill() {
        const ServiceHostNames& hosts = context_.in_force;
        for (std::size_t i = 0; i < host_fields.size(); ++i) {
            set_text(dialog_, host_fields[i], hosts[i]);
        }
        const std::string missing = categories_without_service(hosts);
        std::string intro;
        // Opened from the menu, the dialog shows the general text even when a host is a
        // placeholder.
        if (context_.first_start && !missing.empty()) {
            intro = missing + " " + std::string(text_of(Message::services_first_start));
        } else {
            intro = std::string(text_of(Message::services_intro)) +
                    std::string(text_of(Message::services_stored_in)) + context_.store.place();
        }
        set_text(dialog_, IDC_SERVICES_INTRO, intro);
    }

    // Tests the fields as they stand, saved or not. A host that does not parse fails just the
    // categories that use it; the others are still asked.
    void test() {
        ++round_;
        std::array<std::optional<std::string>, 3> hosts;
        std::array<std::string, 3> reasons;
        for (std::size_t i = 0; i < host_fields.size(); ++i) {
            try {
                hosts[i] = parse_host_value(to_utf8(dialog_text(dialog_, host_fields[i])),
                                            service_hosts[i]);
            } catch (const HostValueError& error) {
                reasons[i] = error.what();
            }
        }
        // A refused host enters the table as an empty name. The URLs built from it are not used:
        // the loop below skips their categories.
        const CategoryTable table = make_category_table(
            ServiceHostNames{hosts[0].value_or(""), hosts[1].value_or(""), hosts[2].value_or("")});
        for (int category = 1; category <= category_count; ++category) {
            // Category 2, for example, reads category_hosts[1], which is host b, so it depends on
            // the second field alone.
            const auto host = static_cast<std::size_t>(category_hosts[category - 1]);
            const int result_id = IDC_RESULT_FIRST + category - 1;
            if (!hosts[host]) {
                set_text(dialog_, result_id,
                         "✗ " + std::string(host_names[host]) + " " +
                             std::string(text_of(Message::services_value_refused)) + reasons[host]);
                continue;
            }
            set_text(dialog_, result_id, std::string(text_of(Message::services_testing)));
            // Off the window's thread: a check may take up to its time limit.
            std::thread([mailbox = mailbox_, round = round_, category,
                         url = table.at(category).second] {
                // The thread works on captured copies and not on `this`, since it may outlive the
                // dialog; its shared_ptr keeps the mailbox alive until then.
                auto result = std::make_unique<CheckResult>(
                    CheckResult{round, category, check_endpoint(url)});
                // Locked after the check has ended: held during it, the lock would make the
                // closing dialog wait for the network.
                std::lock_guard lock(mailbox->mutex);
                if (mailbox->dialog && PostMessageW(mailbox->dialog, check_done, 0,
                                                    reinterpret_cast<LPARAM>(result.get()))) {
                    // Given up only once the post has succeeded. With the dialog gone or the post
                    // refused, the unique_ptr frees the result.
                    result.release();
                }
            }).detach();
        }
    }

    // Returns true when the hosts are stored and in force. All three are parsed before anything is
    // written, so one bad field changes nothing.
    bool save() {
        ServiceHostNames hosts;
        for (std::size_t i = 0; i < host_fields.size(); ++i) {
            const std::string value = to_utf8(dialog_text(dialog_, host_fields[i]));
            try {
                hosts[i] = parse_host_value(value, service_hosts[i]);
            } catch (const HostValueError& error) {
                show_message(dialog_,
                             std::string(host_names[i]) + "（" + host_categories(service_hosts[i]) +
                                 "）的“" + value + "”" +
                                 std::string(text_of(Message::services_value_invalid)) +
                                 error.what() + "。",
                             MB_ICONWARNING);
                SetFocus(GetDlgItem(dialog_, host_fields[i]));
                // 0 to -1 selects the whole text, so that typing replaces the refused value.
                SendDlgItemMessageW(dialog_, host_fields[i], EM_SETSEL, 0, -1);
                return false;
            }
        }
        try {
            context_.store.save(hosts);
        } catch (const std::exception& error) {
            // A file step's own text is for developers; the system's reason
            // is the user's.
            const auto* file_error = dynamic_cast<const FileError*>(&error);
            const std::string reason =
                file_error && *file_error->reason() ? file_error->reason() : error.what();
            show_message(dialog_,
                         std::string(text_of(Message::services_save_failed)) + " " +
                             context_.store.place() + "。\n\n" +
                             std::string(text_of(Message::reason)) + reason,
                         MB_ICONERROR);
            return false;
        }
        // After the store has accepted the hosts: had it thrown, the switcher and in_force would
        // still agree on the old ones.
        context_.switcher.set_url_list(make_category_table(hosts));
        context_.in_force = hosts;
        return true;
    }

    void close(INT_PTR result) {
        // Saved or cancelled, it does not open by itself again.
        try {
            if (context_.first_start) context_.store.remember_first_start();
        } catch (const std::exception&) {
            // Then it opens again next time; nothing else depends on it.
        }
        // Reached even when the flag could not be stored, or the dialog would not close.
        EndDialog(dialog_, result);
    }

    void forget_checks() {
        std::lock_guard lock(mailbox_->mutex);
        // Cleared before the queue is emptied. A thread that takes the lock later finds no dialog
        // and frees its own result, so nothing new can arrive behind the loop.
        mailbox_->dialog = nullptr;
        // Results posted but not yet read.
        MSG message;
        while (PeekMessageW(&message, dialog_, check_done, check_done, PM_REMOVE)) {
            delete reinterpret_cast<CheckResult*>(message.lParam);
        }
    }

    ServiceDialogContext& context_;
    HWND dialog_ = nullptr;
    // Shared with the check threads; the last owner to finish frees it.
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    // Used on the dialog's thread alone, so it needs no lock; the checks carry copies.
    unsigned round_ = 0;
};

}  // namespace

void show_service_dialog(HINSTANCE instance, HWND owner, ServiceDialogContext& context) {
    ServiceDialog dialog(context);
    // Modal, so the object on this stack outlives the window that holds its address. -1 means the
    // dialog could not be made; how it was closed is not reported, and a save shows in the
    // context's in_force.
    if (DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_SERVICES), owner, &ServiceDialog::procedure,
                        reinterpret_cast<LPARAM>(&dialog)) == -1) {
        throw_last_error(Message::open_services_dialog);
    }
}

}  // namespace wallpaper
