#include "window/service_menu.h"

#include <utility>

#include "window/service_dialog.h"

namespace wallpaper {
namespace {

// A system menu command: below 0xF000, its low four bits clear.
constexpr UINT services_command = 0x0140;
constexpr UINT open_at_start = WM_APP + 0x141;

}  // namespace

ServiceMenu::ServiceMenu(HINSTANCE instance, ControlWindow& window, WallpaperSwitcher& switcher,
                         const ServiceSettingsStore& store, ServiceHostNames& in_force,
                         bool open_now)
    : instance_(instance),
      window_(window),
      switcher_(switcher),
      store_(store),
      in_force_(in_force) {
    if (HMENU menu = GetSystemMenu(window_.hwnd(), FALSE)) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, services_command, L"图片服务…");
    }
    window_.set_message_hook(
        [this](UINT message, WPARAM wparam, LPARAM) { return on_message(message, wparam); });
    if (open_now) PostMessageW(window_.hwnd(), open_at_start, 0, 0);
}

ServiceMenu::~ServiceMenu() { window_.set_message_hook(nullptr); }

bool ServiceMenu::on_message(UINT message, WPARAM wparam) {
    if (message == WM_SYSCOMMAND && (wparam & 0xFFF0) == services_command) {
        open(false);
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

void ServiceMenu::open(bool first_start) {
    // The dialog is modal; a second request while it is open (a message
    // posted before it opened) is ignored.
    if (open_ || !window_.hwnd()) return;
    close_after_ = false;
    ServiceDialogContext context{switcher_, store_, in_force_, first_start};
    open_ = &context;
    struct Reset {
        ServiceDialogContext*& open;
        ~Reset() { open = nullptr; }
    } reset{open_};
    show_service_dialog(instance_, window_.hwnd(), context);
    if (close_after_ && window_.hwnd()) PostMessageW(window_.hwnd(), WM_CLOSE, 0, 0);
}

}  // namespace wallpaper
