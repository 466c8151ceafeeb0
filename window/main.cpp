#include <windows.h>
// commctrl.h builds on the types windows.h declares.
#include <commctrl.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_steps.h"
#include "platform/win_text.h"
#include "switcher/categories.h"
#include "switcher/wallpaper_switcher.h"
#include "window/control_window.h"
#include "window/last_error.h"
#include "window/service_menu.h"
#include "window/service_settings_win.h"
#include "window/win_handles.h"

namespace {

constexpr wchar_t error_caption[] = L"壁纸切换";

// Never throws: it runs inside the last catch.
std::wstring utf16_or_mark(const std::string& utf8) {
    try {
        return wallpaper::to_utf16(utf8);
    } catch (...) {
        return L"?";
    }
}

// The reason is the system's own text, in the system's language; only the
// words around it are the program's.
std::wstring folder_error_text(const std::string& folder, const std::string& reason) {
    std::wstring text = L"无法创建保存图片的文件夹 " + utf16_or_mark(folder);
    if (!reason.empty()) text += L"\n\n原因：" + utf16_or_mark(reason);
    return text;
}

void show_error(const std::wstring& text) {
    MessageBoxW(nullptr, text.c_str(), error_caption, MB_OK | MB_ICONERROR);
}

void run_message_loop(const wallpaper::ControlWindow& window) {
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) return;
        if (got == -1) wallpaper::throw_last_error("reading the window's messages");
        // Tab moves between the controls and Space presses a button, as in a
        // dialog box.
        if (window.hwnd() && IsDialogMessageW(window.hwnd(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Said once the control window is gone while pictures may keep changing.
void show_closing_notice(HINSTANCE instance) {
    // The notice needs a top-level owner of its own; this one is never shown.
    const wallpaper::UniqueWindow owner(CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0,
                                                        0, nullptr, nullptr, instance, nullptr));
    MessageBoxW(owner.get(), L"只关闭了界面! 图片还在切换! 请进入任务管理器结束进程", L"by Vemrak",
                MB_OK | MB_ICONINFORMATION);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    const auto services = wallpaper::read_service_settings();
    wallpaper::SwitcherSettings settings;
    settings.url_list = wallpaper::make_category_table(services.resolved.hosts);
    const std::string folder = settings.path;
    std::optional<wallpaper::WallpaperSwitcher> switcher;
    try {
        switcher.emplace(std::move(settings));
    } catch (const wallpaper::FileError& error) {
        show_error(folder_error_text(folder, error.reason()));
        return 1;
    } catch (const std::exception&) {
        show_error(folder_error_text(folder, ""));
        return 1;
    }

    try {
        const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        {
            wallpaper::ControlWindow window(instance, *switcher, show_command);
            const wallpaper::ServiceMenu menu(instance, window, *switcher, services.store,
                                              services.resolved.hosts, services.first_start);
            switcher->start();
            run_message_loop(window);
            window.rethrow_failure();
        }
        show_closing_notice(instance);
    } catch (const std::exception& error) {
        show_error(utf16_or_mark(error.what()));
        return 1;
    }
    // Before the switcher's destructor, which would end the switching: a
    // switcher that was not stopped keeps the process alive without a window.
    switcher->join();
    return 0;
}
