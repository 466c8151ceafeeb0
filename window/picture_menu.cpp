#include "window/picture_menu.h"

#include <exception>
#include <string>

#include "platform/win_text.h"
#include "window/messages.h"
#include "window/picture_origin_win.h"
#include "window/source_dialog.h"

namespace wallpaper {
namespace {

// System menu commands: below 0xF000, their low four bits clear.
constexpr UINT sources_command = 0x0140;
constexpr UINT origin_command = 0x0150;
constexpr UINT open_at_start = WM_APP + 0x141;

}  // namespace

PictureMenu::PictureMenu(HINSTANCE instance, ControlWindow& window, WallpaperSwitcher& switcher,
                         const PictureSettingsStore& store, PictureSettings& in_force,
                         const SourceContext& source_context, std::atomic<HWND>& applied_target,
                         bool open_now)
    : instance_(instance),
      window_(window),
      switcher_(switcher),
      store_(store),
      in_force_(in_force),
      source_context_(source_context),
      applied_target_(applied_target),
      target_(window.hwnd()) {
    if (HMENU menu = GetSystemMenu(window_.hwnd(), FALSE)) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, sources_command,
                    (to_utf16(text_of(Message::sources_caption)) + L"…").c_str());
        AppendMenuW(menu, MF_STRING, origin_command,
                    to_utf16(text_of(Message::origin_caption)).c_str());
    }
    window_.set_message_hook(
        [this](UINT message, WPARAM wparam, LPARAM) { return on_message(message, wparam); });
    applied_target_.store(target_);
    // A picture applied while no window was open.
    show_origin();
    if (open_now) PostMessageW(window_.hwnd(), open_at_start, 0, 0);
}

PictureMenu::~PictureMenu() {
    // Another window's menu may have taken over already.
    HWND expected = target_;
    applied_target_.compare_exchange_strong(expected, nullptr);
    window_.set_message_hook(nullptr);
}

bool PictureMenu::on_message(UINT message, WPARAM wparam) {
    if (message == WM_SYSCOMMAND && (wparam & 0xFFF0) == sources_command) {
        open(false);
        return true;
    }
    if (message == WM_SYSCOMMAND && (wparam & 0xFFF0) == origin_command) {
        const PictureOrigin origin = switcher_.origin();
        try {
            open_picture_origin(window_.hwnd(), origin);
        } catch (const std::exception& error) {
            MessageBoxW(window_.hwnd(), to_utf16(error.what()).c_str(),
                        to_utf16(text_of(Message::origin_caption)).c_str(), MB_OK | MB_ICONWARNING);
        }
        return true;
    }
    if (message == WM_INITMENUPOPUP || message == WM_INITMENU) {
        update_origin_item();
        return false;
    }
    if (message == picture_applied_message) {
        show_origin();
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
        close_after_ = true;
        if (open_->dialog) PostMessageW(open_->dialog, WM_COMMAND, IDCANCEL, 0);
        return true;
    }
    return false;
}

void PictureMenu::show_origin() {
    window_.show_origin(to_utf16(switcher_.origin().caption));
    update_origin_item();
}

void PictureMenu::update_origin_item() {
    if (HMENU menu = GetSystemMenu(window_.hwnd(), FALSE)) {
        const bool known = !switcher_.origin().link.empty();
        EnableMenuItem(menu, origin_command, MF_BYCOMMAND | (known ? MF_ENABLED : MF_GRAYED));
    }
}

void PictureMenu::open(bool first_start) {
    // The dialog is modal; a second request while it is open (a message
    // posted before it opened) is ignored.
    if (open_ || !window_.hwnd()) return;
    close_after_ = false;
    SourceDialogContext context{switcher_,       store_,  in_force_,
                                source_context_, checks_, first_start};
    open_ = &context;
    struct Reset {
        SourceDialogContext*& open;
        ~Reset() { open = nullptr; }
    } reset{open_};
    show_source_dialog(instance_, window_.hwnd(), context);
    if (close_after_ && window_.hwnd()) PostMessageW(window_.hwnd(), WM_CLOSE, 0, 0);
}

}  // namespace wallpaper
