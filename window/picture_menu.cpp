/*
 * Puts one table of commands into both the window's system menu and a right-click popup, and
 * carries out the one chosen. Menu picks, start switches and worker results arrive as window
 * messages in on_message, which hands commands to run. Steps given to start_action run on a single
 * worker thread that leaves its outcome in members and posts a message; the window's thread joins
 * it before reading them. The sources dialog runs its loop inside a message handler, so open_
 * marks it as running and a close is put off until it has returned.
 */
#include "window/picture_menu.h"

#include <shellapi.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/file_steps.h"
#include "platform/win_text.h"
#include "switcher/settings/kept_choice_writer.h"
#include "window/history_window.h"
#include "window/picture_origin_win.h"
#include "window/single_instance.h"
#include "window/source_dialog.h"
#include "window/user_reason.h"

namespace wallpaper {
namespace {

// Menu commands; as system menu commands they are below 0xF000 with their low
// four bits clear.
constexpr UINT sources_command = 0x0140;
constexpr UINT origin_command = 0x0150;
constexpr UINT previous_command = 0x0160;
constexpr UINT keep_command = 0x0170;
constexpr UINT refuse_command = 0x0180;
constexpr UINT history_command = 0x0190;
constexpr UINT folder_command = 0x01A0;
constexpr UINT guide_command = 0x01B0;
// on_message takes the range from sources_command to quit_command as its own, so a new command
// must lie between the two or its system menu item does nothing.
constexpr UINT quit_command = 0x01C0;
// The header uses WM_APP + 0x142 and + 0x144 for messages to the same window, so these offsets
// must stay distinct from them.
constexpr UINT open_at_start = WM_APP + 0x141;
constexpr UINT action_done_message = WM_APP + 0x143;

// The guide page beside the program, in the ZIP and in the installed folder.
constexpr wchar_t guide_file[] = L"README.zh-CN.html";

// A command of 0 marks a separator; append_items then leaves the text unread.
struct Item {
    UINT command;
    Message text;
    // Adds "…" to the menu text only: text_of_command returns the plain text, so a message box
    // caption has none.
    bool ellipsis = false;
};

// In the order the menu shows them; a separator after the history's items.
constexpr Item items[] = {
    {previous_command, Message::menu_previous},
    {keep_command, Message::menu_keep},
    {refuse_command, Message::menu_refuse},
    {history_command, Message::menu_history, true},
    {0, Message::count},
    {origin_command, Message::origin_caption},
    {sources_command, Message::sources_caption, true},
    {folder_command, Message::menu_open_folder},
    {guide_command, Message::menu_guide},
    {0, Message::count},
    {quit_command, Message::menu_quit},
};

void append_items(HMENU menu) {
    for (const Item& item : items) {
        if (item.command == 0) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        std::wstring text = to_utf16(text_of(item.text));
        if (item.ellipsis) text += L"…";
        AppendMenuW(menu, MF_STRING, item.command, text.c_str());
    }
}

// Captions a failure box with the menu text of the action that failed.
Message text_of_command(UINT command) {
    for (const Item& item : items) {
        if (item.command == command) return item.text;
    }
    return Message::unexpected;
}

// Returns 0 when there is no item to run: for StartCommand::show, and for a number outside the
// enum, since on_message casts the wparam without checking it.
UINT command_of(StartCommand command) {
    switch (command) {
        case StartCommand::previous:
            return previous_command;
        case StartCommand::keep:
            return keep_command;
        case StartCommand::refuse:
            return refuse_command;
        case StartCommand::history:
            return history_command;
        case StartCommand::sources:
            return sources_command;
        case StartCommand::quit:
            return quit_command;
        case StartCommand::show:
            break;
    }
    return 0;
}

std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A path that does not fit is cut and the buffer's size returned, so only a smaller length
        // is a whole path. For a path of 300 characters the first call returns 260, the buffer
        // grows to 520 and the second call returns 300.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Keeps the trailing separator, so that a file name can be appended directly: "C:\Apps\a.exe"
    // gives "C:\Apps\".
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

}  // namespace

PictureMenu::PictureMenu(HINSTANCE instance, ControlWindow& window, WallpaperSwitcher& switcher,
                         const PictureSettingsStore& store, PictureSettings& in_force,
                         const SourceContext& source_context, CheckRounds& checks,
                         std::atomic<HWND>& applied_target, HWND handover, bool open_now)
    : instance_(instance),
      window_(window),
      switcher_(switcher),
      store_(store),
      in_force_(in_force),
      source_context_(source_context),
      checks_(checks),
      applied_target_(applied_target),
      handover_(handover),
      target_(window.hwnd()) {
    // With FALSE, GetSystemMenu gives the window's own copy of the menu, so the items added here
    // appear in no other window.
    if (HMENU menu = GetSystemMenu(window_.hwnd(), FALSE)) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        append_items(menu);
    }
    // The hook holds this object's address, so the destructor must clear it before the object goes
    // away.
    window_.set_message_hook([this](UINT message, WPARAM wparam, LPARAM lparam) {
        return on_message(message, wparam, lparam);
    });
    applied_target_.store(target_);
    // A picture applied while no window was open.
    show_origin();
    // Posted, not called: the dialog's loop would otherwise run inside the constructor and keep it
    // from returning.
    if (open_now) PostMessageW(window_.hwnd(), open_at_start, 0, 0);
}

// The action thread writes to members of this object, so it has to be joined before they are
// destroyed; destroying a std::thread that is still joinable would also end the program.
PictureMenu::~PictureMenu() {
    // Another window's menu may have taken over already.
    HWND expected = target_;
    applied_target_.compare_exchange_strong(expected, nullptr);
    window_.set_message_hook(nullptr);
    // Their results would find no dialog; the program's end waits for them.
    checks_.cancel();
    // Bounded: a step ends with its fetch's total limit.
    if (action_.joinable()) action_.join();
}

// Returns true for a message dealt with here and false for the rest, among them the menu-opening
// messages, which only prompt a refresh of the items.
bool PictureMenu::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
    // Windows uses the low four bits of a WM_SYSCOMMAND wparam itself, so they are masked off:
    // 0x0163 counts as 0x0160, previous_command. The system's own commands, such as SC_CLOSE at
    // 0xF060, lie above the range.
    if (message == WM_SYSCOMMAND && (wparam & 0xFFF0) >= sources_command &&
        (wparam & 0xFFF0) <= quit_command) {
        run(static_cast<UINT>(wparam & 0xFFF0));
        return true;
    }
    if (message == WM_CONTEXTMENU) {
        popup(lparam);
        return true;
    }
    if (message == start_command_message) {
        if (const UINT command = command_of(static_cast<StartCommand>(wparam))) run(command);
        return true;
    }
    if (message == WM_INITMENUPOPUP || message == WM_INITMENU) {
        if (HMENU menu = GetSystemMenu(window_.hwnd(), FALSE)) update_items(menu);
        return false;
    }
    if (message == picture_applied_message) {
        show_origin();
        return true;
    }
    if (message == action_done_message) {
        on_action_done();
        return true;
    }
    if (message == choice_not_kept_message) {
        // Owned before anything else happens, so the string is deleted even if showing the box
        // throws.
        const std::unique_ptr<std::string> reason(reinterpret_cast<std::string*>(lparam));
        tell_not_kept(wparam, *reason);
        return true;
    }
    if (message == open_at_start) {
        open(true);
        return true;
    }
    // The dialog's loop runs inside this window's handler, so the window must
    // not go away under it: a close (Task Manager, taskkill) ends the dialog
    // as "取消" and is done once the dialog is gone.
    if (message == WM_CLOSE && open_) {
        // Set even when the dialog has no handle yet and nothing can be posted to it; open() then
        // still closes the window after the dialog ends.
        close_after_ = true;
        if (open_->dialog) PostMessageW(open_->dialog, WM_COMMAND, IDCANCEL, 0);
        return true;
    }
    return false;
}

void PictureMenu::popup(LPARAM where) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    append_items(menu);
    update_items(menu);
    // Screen coordinates can be negative on a monitor left of or above the primary one: a low word
    // of 0xFFF6 must be read as -10, not 65526.
    POINT at{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
    if (where == -1) {
        // From the keyboard: below the window's top left corner.
        RECT box{};
        GetWindowRect(window_.hwnd(), &box);
        at = {box.left + 8, box.top + 8};
    }
    // The menu closes as menus do when the user clicks elsewhere.
    SetForegroundWindow(window_.hwnd());
    // TPM_RETURNCMD makes the call return the chosen command, or 0 when the menu is dismissed.
    // TPM_NONOTIFY keeps the window from being told of the menu, so the items are updated directly
    // above.
    const UINT chosen =
        static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x,
                                         at.y, 0, window_.hwnd(), nullptr));
    DestroyMenu(menu);
    if (chosen) run(chosen);
}

void PictureMenu::update_items(HMENU menu) {
    const bool known = !switcher_.origin().link.empty();
    const bool on_screen = switcher_.on_screen().has_value();
    // action_ stays joinable until on_action_done joins it, so the items remain greyed even
    // between the step's end and the handling of its message.
    const bool idle = !action_.joinable();
    const auto enable = [&](UINT command, bool enabled) {
        EnableMenuItem(menu, command, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
    };
    enable(origin_command, known);
    enable(previous_command, idle && !switcher_.history().empty());
    enable(keep_command, idle && on_screen);
    enable(refuse_command, idle && on_screen);
}

void PictureMenu::run(UINT command) {
    if (!window_.hwnd()) return;
    switch (command) {
        case previous_command:
            start_action(command, [this] { switcher_.previous(); });
            return;
        case keep_command:
            start_action(command, [this] { kept_ = switcher_.keep(); });
            return;
        case refuse_command:
            start_action(command, [this] { switcher_.refuse(); });
            return;
        case history_command:
            show_history_window(instance_, window_.hwnd(), switcher_, [this](HistoryStep step) {
                switch (step.kind) {
                    case HistoryStep::show:
                        // The entry is copied into the step because `step` is gone once this
                        // callback returns, while the thread still runs. The command passed only
                        // selects the caption of a failure box.
                        start_action(previous_command,
                                     [this, entry = step.entry] { switcher_.show(entry); });
                        break;
                    case HistoryStep::keep:
                        start_action(keep_command, [this, entry = step.entry] {
                            kept_ = keep_picture(entry.file, switcher_.favourites_folder(),
                                                 entry.origin, entry.time);
                        });
                        break;
                    case HistoryStep::refuse:
                        // Runs within the callback, not on the action thread, so an exception
                        // leaves through the callback instead of reaching on_action_done.
                        switcher_.refuse(step.entry);
                        break;
                    case HistoryStep::origin:
                        open_picture_origin(window_.hwnd(), step.entry.origin);
                        break;
                }
            });
            return;
        case origin_command:
            // This runs on the window's thread without start_action's catch, so a failure is
            // caught here before it can leave the message handler.
            try {
                open_picture_origin(window_.hwnd(), switcher_.origin());
            } catch (const std::exception& error) {
                MessageBoxW(window_.hwnd(), to_utf16(error.what()).c_str(),
                            to_utf16(text_of(Message::origin_caption)).c_str(),
                            MB_OK | MB_ICONWARNING);
            }
            return;
        case sources_command:
            open(false);
            return;
        case folder_command:
            open_path(switcher_.folder(), Message::open_failed);
            return;
        case guide_command:
            open_path(to_utf8(program_folder() + guide_file), Message::guide_missing);
            return;
        case quit_command:
            // The interval typed last is written before the process ends.
            PostMessageW(handover_, started_again_message, static_cast<WPARAM>(StartCommand::quit),
                         0);
            return;
    }
}

void PictureMenu::start_action(UINT command, std::function<void()> step) {
    if (action_.joinable()) return;  // one at a time; the item is greyed meanwhile
    // Reset before the thread starts: from then until the join, action_failure_ and kept_ are the
    // thread's to write, and the window's thread leaves them alone.
    action_command_ = command;
    action_failure_ = nullptr;
    kept_.reset();
    // Read here so that the worker uses a plain copy of the handle and does not touch window_.
    const HWND window = window_.hwnd();
    action_ = std::thread([this, window, step = std::move(step)] {
        // An exception leaving a thread's function would end the program, so it is stored for
        // on_action_done.
        try {
            step();
        } catch (...) {
            action_failure_ = std::current_exception();
        }
        // Posted last and also after a failure: without it action_ would stay joinable and
        // start_action would turn down every later step.
        PostMessageW(window, action_done_message, 0, 0);
    });
}

void PictureMenu::on_action_done() {
    // Joining first makes the thread's writes visible and frees action_. A message box below pumps
    // messages, so another action can start while it is open; the texts are therefore complete
    // before it is shown.
    if (action_.joinable()) action_.join();
    if (action_failure_) {
        std::string reason = user_reason(action_failure_);
        tell_failure(action_command_, reason);
        return;
    }
    // Other successful steps end without a box. kept_ is empty here unless the step was a keep,
    // since start_action resets it.
    if (kept_ && kept_->folder_made) {
        const std::string text = std::string(text_of(Message::kept_where)) + "\n" + kept_->path +
                                 "\n\n" + std::string(text_of(Message::kept_later));
        MessageBoxW(window_.hwnd(), to_utf16(text).c_str(),
                    to_utf16(text_of(Message::menu_keep)).c_str(), MB_OK | MB_ICONINFORMATION);
    }
}

void PictureMenu::tell_failure(UINT command, const std::string& reason) const {
    std::string text(text_of(Message::menu_failed));
    text += reason.empty() ? std::string(text_of(Message::reason_unknown)) : reason;
    MessageBoxW(window_.hwnd(), to_utf16(text).c_str(),
                to_utf16(text_of(text_of_command(command))).c_str(), MB_OK | MB_ICONWARNING);
}

// Any choice other than KeptChoice::category is reported as the interval.
void PictureMenu::tell_not_kept(WPARAM choice, const std::string& reason) const {
    const bool category = choice == static_cast<WPARAM>(KeptChoice::category);
    std::string text(text_of(category ? Message::category_not_kept : Message::interval_not_kept));
    text += "\n\n" + std::string(text_of(Message::reason)) +
            (reason.empty() ? std::string(text_of(Message::reason_unknown)) : reason);
    MessageBoxW(window_.hwnd(), to_utf16(text).c_str(),
                to_utf16(text_of(Message::error_caption)).c_str(), MB_OK | MB_ICONWARNING);
}

// `missing` is the text put before the path when nothing exists there; a path that exists but
// cannot be opened gets open_failed instead.
void PictureMenu::open_path(const std::string& path, Message missing) const {
    if (!path_exists(path)) {
        MessageBoxW(window_.hwnd(), to_utf16(std::string(text_of(missing)) + path).c_str(),
                    to_utf16(text_of(Message::error_caption)).c_str(), MB_OK | MB_ICONWARNING);
        return;
    }
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        window_.hwnd(), L"open", to_utf16(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute's own codes: above 32 is success.
    if (result <= 32) {
        MessageBoxW(window_.hwnd(),
                    to_utf16(std::string(text_of(Message::open_failed)) + path).c_str(),
                    to_utf16(text_of(Message::error_caption)).c_str(), MB_OK | MB_ICONWARNING);
    }
}

// Without a caption the hint stands alone, with no blank line before it.
void PictureMenu::show_origin() {
    std::string caption = switcher_.origin().caption;
    // The tooltip also says what the right button opens.
    if (!caption.empty()) caption += "\n\n";
    caption += text_of(Message::menu_hint);
    window_.show_origin(to_utf16(caption));
}

void PictureMenu::open(bool first_start) {
    // The dialog is modal; a second request while it is open (a message
    // posted before it opened) is ignored.
    if (open_ || !window_.hwnd()) return;
    close_after_ = false;
    SourceDialogContext context{switcher_,       store_,  in_force_,
                                source_context_, checks_, first_start};
    open_ = &context;
    // Clears open_ on an exception too. Declared after `context`, it is destroyed first, so open_
    // never points to a context that is gone.
    struct Reset {
        SourceDialogContext*& open;
        ~Reset() { open = nullptr; }
    } reset{open_};
    show_source_dialog(instance_, window_.hwnd(), context);
    // It must be posted: open_ is still set here, so a WM_CLOSE sent directly would be held back
    // by on_message again. The posted one arrives after Reset has run.
    if (close_after_ && window_.hwnd()) PostMessageW(window_.hwnd(), WM_CLOSE, 0, 0);
}

}  // namespace wallpaper
