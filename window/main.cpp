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
#include "window/user_reason.h"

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

// The box for an exception: what failed in the user's words, then why, when
// there is a reason to tell in Chinese.
void show_failure(const std::exception& error, wallpaper::Message otherwise) {
    if (const auto* ours = dynamic_cast<const wallpaper::WindowError*>(&error)) {
        show_error(wallpaper::failure_text(ours->step(), ours->reason()));
    } else {
        show_error(wallpaper::failure_text(otherwise, wallpaper::user_reason(error)));
    }
}

// The choices the last start kept; none when they cannot be read (the
// settings' own warnings have told the user already).
wallpaper::KeptChoices kept_choices(const wallpaper::PictureSettingsStore& store) {
    try {
        return store.read_choices();
    } catch (const std::exception&) {
        return {};
    }
}

// The process as the session's switcher; `lock` is held by the caller.
int run_switcher(HINSTANCE instance, int show_command, wallpaper::HandoverWindow& handover) {
    // Refused values are told here, once, before the window shows. A later
    // start meanwhile brings the box to the front (the hand-over window is up).
    wallpaper::Message step = wallpaper::Message::read_settings;
    try {
        std::optional<wallpaper::StartupSettings> startup(wallpaper::read_startup_settings());
        const wallpaper::PictureSettingsStore& store = startup->store;
        const wallpaper::KeptChoices kept = kept_choices(store);

        step = wallpaper::Message::prepare_switching;
        wallpaper::SwitcherSettings settings;
        settings.url_list = wallpaper::make_category_table(startup->in_force.hosts.hosts);
        settings.sources = startup->in_force.sources.sources;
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
        // The last start's category and interval; each new choice is kept for
        // the next (a write that fails leaves this start as it is).
        settings.first_category = kept.category;
        if (kept.interval) settings.first_interval_text = *kept.interval;
        settings.category_chosen = [&store](int number) { store.keep_category(number); };
        settings.interval_taken = [&store](const std::string& text) { store.keep_interval(text); };
        const wallpaper::SourceContext source_context = settings.source_context;
        const std::string folder = settings.path;
        std::optional<wallpaper::WallpaperSwitcher> switcher;
        try {
            switcher.emplace(std::move(settings));
        } catch (const wallpaper::FileError& error) {
            show_error(wallpaper::folder_error_text(folder, error.reason()));
            return 1;
        }

        step = wallpaper::Message::unexpected;
        // The dialog's lists and the label's tooltip.
        const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                            ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
        InitCommonControlsEx(&controls);
        // "图片来源…" and "图片出处" in each control window's system menu; the
        // first window opens the dialog by itself when startup.first_start
        // says so.
        const auto picture_menu = [&](wallpaper::ControlWindow& window) {
            const bool open_now = std::exchange(startup->first_start, false);
            return std::static_pointer_cast<void>(std::make_shared<wallpaper::PictureMenu>(
                instance, window, *switcher, startup->store, startup->in_force, source_context,
                applied_target, open_now));
        };
        {
            wallpaper::Application application(instance, handover, *switcher, show_command,
                                               picture_menu);
            application.run();
            if (application.ending()) {
                // A later start waits for this copy to end. A fetch that waits
                // on a silent server cannot be cut short; whatever it gets can
                // no longer reach the image file or the desktop, so it is left.
                if (!switcher->join_for(std::chrono::seconds(3))) {
                    TerminateProcess(GetCurrentProcess(), 0);
                }
            }
        }
        // The switching has ended (or is ending), so this returns soon.
        switcher->join();
        return 0;
    } catch (const std::exception& error) {
        show_failure(error, step);
        return 1;
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    try {
        // One switcher per user session: a later start hands over to the
        // running copy, which shows its window, and ends here.
        std::optional<wallpaper::InstanceLock> lock;
        std::optional<wallpaper::HandoverWindow> handover;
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
            // Before any box can show: a later start is answered from now on.
            handover.emplace(instance);
        } catch (const std::exception& error) {
            // A later start meanwhile tries again rather than waiting.
            handover.reset();
            lock.reset();
            show_failure(error, wallpaper::Message::check_running);
            return 1;
        }
        return run_switcher(instance, show_command, *handover);
    } catch (const std::exception& error) {
        show_failure(error, wallpaper::Message::unexpected);
    } catch (...) {
        show_error(wallpaper::failure_text(wallpaper::Message::unexpected, ""));
    }
    return 1;
}
