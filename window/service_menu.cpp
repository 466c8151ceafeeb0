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
                         ServiceSettingsStore store, ServiceHostNames in_force, bool open_now)
    : instance_(instance),
      window_(window),
      switcher_(switcher),
      store_(std::move(store)),
      in_force_(std::move(in_force)) {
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
    return false;
}

void ServiceMenu::open(bool first_start) {
    // The dialog is modal; a second request while it is open (a message
    // posted before it opened) is ignored.
    if (open_ || !window_.hwnd()) return;
    open_ = true;
    ServiceDialogContext context{switcher_, store_, in_force_, first_start};
    try {
        show_service_dialog(instance_, window_.hwnd(), context);
    } catch (...) {
        open_ = false;
        throw;
    }
    open_ = false;
}

}  // namespace wallpaper
