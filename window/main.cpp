#include <windows.h>
// commctrl.h builds on the types windows.h declares.
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_steps.h"
#include "platform/system_info.h"
#include "platform/win_text.h"
#include "switcher/categories.h"
#include "switcher/wallpaper_switcher.h"
#include "window/application.h"
#include "window/last_error.h"
#include "window/messages.h"
#include "window/picture_menu.h"
#include "window/picture_settings_win.h"
#include "window/single_instance.h"

namespace {

// Never throws: it runs inside the last catch.
std::wstring utf16_or_mark(std::string_view utf8) {
    try {
        return wallpaper::to_utf16(utf8);
    } catch (...) {
        return L"?";
    }
}

// Every text comes from the program's message table (window/messages.h);
// only a system's or an exception's own reason is added to it.
void show_error(const std::string& text) {
    MessageBoxW(nullptr, utf16_or_mark(text).c_str(),
                utf16_or_mark(text_of(wallpaper::Message::error_caption)).c_str(),
                MB_OK | MB_ICONERROR);
}

// The box for an exception: what failed in the user's words, then the detail.
void show_failure(const std::exception& error, wallpaper::Message otherwise) {
    if (const auto* ours = dynamic_cast<const wallpaper::WindowError*>(&error)) {
        show_error(wallpaper::failure_text(ours->step(), ours->reason()));
    } else {
        // Not one of ours: its own text, in whatever words it has, goes on
        // the last line.
        show_error(wallpaper::failure_text(otherwise, error.what()));
    }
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
                    show_error(std::string(text_of(wallpaper::Message::already_running)));
                    return 1;
            }
        }
    } catch (const std::exception& error) {
        show_failure(error, wallpaper::Message::check_running);
        return 1;
    }

    // Refused values are told here, once, before the window shows.
    wallpaper::StartupSettings startup = wallpaper::read_startup_settings();
    wallpaper::SwitcherSettings settings;
    settings.url_list = wallpaper::make_category_table(startup.in_force.hosts.hosts);
    settings.sources = startup.in_force.sources.sources;
    try {
        settings.source_context.cache_folder = wallpaper::user_cache_folder();
    } catch (const std::exception&) {
        // No such place on this system: the public sources then keep no
        // pictures to show again, and ask their service each time.
    }
    settings.source_context.screen_size = wallpaper::primary_screen_size;
    // The switcher's thread only posts; the window's thread reads the origin.
    std::atomic<HWND> applied_target{nullptr};
    settings.picture_applied = [&applied_target] {
        if (const HWND window = applied_target.load()) {
            PostMessageW(window, wallpaper::picture_applied_message, 0, 0);
        }
    };
    const wallpaper::SourceContext source_context = settings.source_context;
    const std::string folder = settings.path;
    std::optional<wallpaper::WallpaperSwitcher> switcher;
    try {
        switcher.emplace(std::move(settings));
    } catch (const wallpaper::FileError& error) {
        // A start while this box is up finds no switcher to hand over to.
        lock.reset();
        show_error(wallpaper::folder_error_text(folder, error.reason()));
        return 1;
    } catch (const std::exception&) {
        lock.reset();
        show_error(wallpaper::folder_error_text(folder, ""));
        return 1;
    }

    try {
        // The dialog's lists and the label's tooltip.
        const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                            ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
        InitCommonControlsEx(&controls);
        // "图片来源…" and "图片出处" in each control window's system menu; the
        // first window opens the dialog by itself when startup.first_start
        // says so.
        const auto picture_menu = [&](wallpaper::ControlWindow& window) {
            const bool open_now = std::exchange(startup.first_start, false);
            return std::static_pointer_cast<void>(std::make_shared<wallpaper::PictureMenu>(
                instance, window, *switcher, startup.store, startup.in_force, source_context,
                applied_target, open_now));
        };
        wallpaper::Application application(instance, *switcher, show_command, picture_menu);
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
        show_failure(error, wallpaper::Message::unexpected);
        return 1;
    }
    // The switching has ended (or is ending), so this returns soon.
    switcher->join();
    return 0;
}
