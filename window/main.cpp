#include <windows.h>
// commctrl.h builds on the types windows.h declares.
#include <commctrl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_steps.h"
#include "platform/win_text.h"
#include "switcher/categories.h"
#include "switcher/wallpaper_switcher.h"
#include "window/application.h"
#include "window/service_menu.h"
#include "window/service_settings_win.h"
#include "window/single_instance.h"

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

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    // One switcher per user session: a later start hands over to the running
    // copy, which shows its window, and ends here.
    std::optional<wallpaper::InstanceLock> lock;
    try {
        lock.emplace();
        if (!lock->claim()) {
            switch (wallpaper::hand_over_to_running_copy(*lock)) {
                case wallpaper::StartOutcome::first:
                    break;
                case wallpaper::StartOutcome::handed_over:
                    return 0;
                case wallpaper::StartOutcome::no_answer:
                    show_error(
                        L"壁纸切换已经在运行，但没有回应。请在任务管理器中结束它，再启动本程序。");
                    return 1;
            }
        }
    } catch (const std::exception& error) {
        show_error(L"无法确认壁纸切换是否已经在运行。\n\n原因：" + utf16_or_mark(error.what()));
        return 1;
    }

    // Refused values are told here, once, before the window shows.
    wallpaper::ServiceSettings services = wallpaper::read_service_settings();
    wallpaper::SwitcherSettings settings;
    settings.url_list = wallpaper::make_category_table(services.resolved.hosts);
    const std::string folder = settings.path;
    std::optional<wallpaper::WallpaperSwitcher> switcher;
    try {
        switcher.emplace(std::move(settings));
    } catch (const wallpaper::FileError& error) {
        // A start while this box is up finds no switcher to hand over to.
        lock.reset();
        show_error(folder_error_text(folder, error.reason()));
        return 1;
    } catch (const std::exception&) {
        lock.reset();
        show_error(folder_error_text(folder, ""));
        return 1;
    }

    try {
        const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        // "图片服务…" in each control window's system menu; the first window
        // opens the dialog by itself when services.first_start says so.
        const auto service_menu = [&](wallpaper::ControlWindow& window) {
            const bool open_now = std::exchange(services.first_start, false);
            return std::static_pointer_cast<void>(std::make_shared<wallpaper::ServiceMenu>(
                instance, window, *switcher, services.store, services.resolved.hosts, open_now));
        };
        wallpaper::Application application(instance, *switcher, show_command, service_menu);
        application.run();
        if (application.ending()) {
            // A later start waits for this copy to end. A fetch that waits on
            // a silent server cannot be cut short; whatever it gets can no
            // longer reach the image file or the desktop, so it is left.
            if (!switcher->join_for(std::chrono::seconds(3))) {
                TerminateProcess(GetCurrentProcess(), 0);
            }
        }
    } catch (const std::exception& error) {
        show_error(utf16_or_mark(error.what()));
        return 1;
    }
    // The switching has ended (or is ending), so this returns soon.
    switcher->join();
    return 0;
}
