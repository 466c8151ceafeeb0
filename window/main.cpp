#include <windows.h>
// commctrl.h builds on the types windows.h declares.
#include <commctrl.h>
#include <shellapi.h>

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
#include "platform/traffic_state.h"
#include "platform/win_text.h"
#include "switcher/checks/check_rounds.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/settings/categories.h"
#include "switcher/settings/kept_choice_writer.h"
#include "switcher/settings/storage_folder.h"
#include "window/application.h"
#include "window/messages.h"
#include "window/picture_menu.h"
#include "window/picture_settings_win.h"
#include "window/pictures_folder.h"
#include "window/single_instance.h"
#include "window/start_up.h"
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

void show_notice(const std::string& text) {
    MessageBoxW(nullptr, utf16_or_mark(text).c_str(),
                utf16_or_mark(text_of(wallpaper::Message::error_caption)).c_str(),
                MB_OK | MB_ICONINFORMATION);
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

// What the start builds, in the order it is built; destroyed in reverse.
struct Start {
    // One switcher per user session: a later start hands over to the running
    // copy, which shows its window.
    std::optional<wallpaper::InstanceLock> lock;
    std::optional<wallpaper::HandoverWindow> handover;
    std::optional<wallpaper::StartupSettings> startup;
    // The switcher's thread only posts; the window's thread reads the origin.
    std::atomic<HWND> applied_target{nullptr};
    wallpaper::SourceContext source_context;
    // The "测试" of the sources dialog: they outlive each window, so that
    // closing one never waits for them.
    wallpaper::CheckRounds checks;
    // Keeps the category and the interval as they are chosen, off the
    // window's thread; made before the switcher, which tells it, and gone
    // after it.
    std::optional<wallpaper::KeptChoiceWriter> kept_choices;
    std::optional<wallpaper::WallpaperSwitcher> switcher;
};

// The steps of a start. Refused settings are told while they are read,
// once, before the window shows; a later start meanwhile brings the box to
// the front (the hand-over window is up from the first step on).
// The settings folder for what the program keeps besides the settings
// themselves (the refused pictures): beside the INI of a portable copy, else
// %APPDATA%\WallpaperSwitcher.
std::string settings_folder(const wallpaper::PictureSettingsStore& store) {
    if (store.uses_ini()) {
        const std::string ini = store.place();
        return ini.substr(0, ini.find_last_of("\\/"));
    }
    const DWORD length = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (length == 0) return {};
    std::wstring value(length, L'\0');
    value.resize(GetEnvironmentVariableW(L"APPDATA", value.data(), length));
    return wallpaper::to_utf8(value) + "\\WallpaperSwitcher";
}

int start_program(HINSTANCE instance, int show_command, wallpaper::StartCommand command) {
    Start start;
    const wallpaper::StartStep steps[] = {
        {wallpaper::Message::check_running,
         [&]() -> std::optional<int> {
             try {
                 start.lock.emplace();
                 if (start.lock->claim()) {
                     if (command == wallpaper::StartCommand::quit) {
                         MessageBoxW(
                             nullptr,
                             utf16_or_mark(text_of(wallpaper::Message::not_running)).c_str(),
                             utf16_or_mark(text_of(wallpaper::Message::error_caption)).c_str(),
                             MB_OK | MB_ICONINFORMATION);
                         return 0;
                     }
                 } else {
                     switch (wallpaper::hand_over_to_running_copy(*start.lock, command)) {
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
                 start.handover.emplace(instance);
             } catch (...) {
                 // A later start meanwhile tries again rather than waiting.
                 start.handover.reset();
                 start.lock.reset();
                 throw;
             }
             return std::nullopt;
         }},
        {wallpaper::Message::read_settings,
         [&]() -> std::optional<int> {
             start.startup.emplace(wallpaper::read_startup_settings());
             return std::nullopt;
         }},
        {wallpaper::Message::prepare_switching,
         [&]() -> std::optional<int> {
             const wallpaper::PictureSettingsStore& store = start.startup->store;
             const wallpaper::KeptChoices kept = kept_choices(store);
             wallpaper::SwitcherSettings settings;
             settings.url_list =
                 wallpaper::make_category_table(start.startup->in_force.hosts.hosts);
             settings.sources = start.startup->in_force.sources.sources;
             try {
                 settings.source_context.cache_folder = wallpaper::user_cache_folder();
             } catch (const std::exception&) {
                 // No such place on this system: the public sources then keep
                 // no pictures to show again, and ask their service each time.
             }
             settings.source_context.screen_size = wallpaper::primary_screen_size;
             settings.picture_applied = [&applied_target = start.applied_target] {
                 if (const HWND window = applied_target.load()) {
                     PostMessageW(window, wallpaper::picture_applied_message, 0, 0);
                 }
             };
             settings.trouble_changed = [&applied_target = start.applied_target] {
                 if (const HWND window = applied_target.load()) {
                     PostMessageW(window, wallpaper::trouble_changed_message, 0, 0);
                 }
             };
             // The last start's category and interval; each new choice is
             // kept for the next (a write that fails is told, and leaves this
             // start as it is).
             settings.first_category = kept.category;
             if (kept.interval) settings.first_interval_text = *kept.interval;
             // Metered connections and battery saver hold back the cycles'
             // downloads unless the user allowed them.
             settings.traffic_state = wallpaper::system_traffic_state;
             try {
                 settings.metered_downloads = store.metered_downloads();
             } catch (const std::exception&) {
                 // Unreadable: held back, as on a first start.
             }
             start.kept_choices.emplace(
                 wallpaper::KeptChoiceWriter::Steps{
                     [&store](int number) { store.keep_category(number); },
                     [&store](const std::string& text) { store.keep_interval(text); },
                     [&applied_target = start.applied_target](wallpaper::KeptChoice choice,
                                                              std::exception_ptr why) {
                         auto reason = std::make_unique<std::string>(wallpaper::user_reason(why));
                         const HWND window = applied_target.load();
                         if (window && PostMessageW(window, wallpaper::choice_not_kept_message,
                                                    static_cast<WPARAM>(choice),
                                                    reinterpret_cast<LPARAM>(reason.get()))) {
                             reason.release();
                         }
                     }},
                 settings.first_interval_text);
             settings.category_chosen = [&writer = *start.kept_choices](int number) {
                 writer.keep_category(number);
             };
             settings.interval_typed = [&writer = *start.kept_choices](const std::string& text) {
                 writer.keep_interval(text);
             };
             if (!settings.source_context.cache_folder.empty()) {
                 settings.history = std::make_shared<wallpaper::WallpaperHistory>(
                     settings.source_context.cache_folder + "\\" + wallpaper::history_folder_name);
             }
             if (const std::string folder = settings_folder(store); !folder.empty()) {
                 settings.refused = std::make_shared<wallpaper::RefusedPictures>(
                     folder + "\\refused-pictures.json");
             }
             start.source_context = settings.source_context;
             try {
                 // The folder "图片保存到" names, else the usual one.
                 if (auto chosen = store.picture_folder()) settings.path = std::move(*chosen);
             } catch (const std::exception&) {
                 // Unreadable: the usual folder; the settings' warnings have
                 // told the user already.
             }
             const std::string folder = settings.path;
             try {
                 // Without a writable D: the pictures go to the Pictures folder.
                 const wallpaper::StorageChoice storage =
                     wallpaper::choose_storage_folder(folder, wallpaper::user_pictures_folder);
                 settings.path = storage.folder;
                 if (!storage.notice.empty()) show_notice(storage.notice);
                 start.switcher.emplace(std::move(settings));
             } catch (const wallpaper::FileError& error) {
                 show_error(wallpaper::folder_error_text(folder, error.reason()));
                 return 1;
             }
             return std::nullopt;
         }},
        {wallpaper::Message::unexpected,
         [&]() -> std::optional<int> {
             // The dialog's lists and the label's tooltip.
             const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                                 ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
             InitCommonControlsEx(&controls);
             // "图片来源…" and "图片出处" in each control window's system menu;
             // the first window opens the dialog by itself when
             // startup.first_start says so.
             const auto picture_menu = [&](wallpaper::ControlWindow& window) {
                 const bool open_now = std::exchange(start.startup->first_start, false);
                 return std::static_pointer_cast<void>(std::make_shared<wallpaper::PictureMenu>(
                     instance, window, *start.switcher, start.startup->store,
                     start.startup->in_force, start.source_context, start.checks,
                     start.applied_target, start.handover->hwnd(), open_now));
             };
             {
                 wallpaper::Application application(instance, *start.handover, *start.switcher,
                                                    show_command, picture_menu);
                 application.act_on(command);
                 application.run();
                 if (application.ending()) {
                     // "退出" and --quit: the interval just typed is kept too.
                     start.kept_choices->flush(std::chrono::seconds(3));
                     // A later start waits for this copy to end. A fetch in
                     // progress is dropped within a second of the quit; should
                     // anything else hold the switching thread, whatever it
                     // gets can no longer reach the image file or the desktop,
                     // so it is left.
                     if (!start.switcher->join_for(std::chrono::seconds(3))) {
                         TerminateProcess(GetCurrentProcess(), 0);
                     }
                 }
             }
             // The switching has ended (or is ending), so this returns soon.
             start.switcher->join();
             start.kept_choices->flush(std::chrono::seconds(3));
             // A "测试" of a folder on a share gone offline may sit in one
             // system call for minutes; it has nothing to finish.
             if (!start.checks.cancel_and_join_for(std::chrono::seconds(3))) {
                 TerminateProcess(GetCurrentProcess(), 0);
             }
             return 0;
         }},
    };
    // Before a failure's box: the switching stops, and the settings go; the
    // lock and the hand-over window stay while the box is up.
    const auto let_go = [&] {
        start.switcher.reset();
        start.kept_choices.reset();
        start.startup.reset();
    };
    return wallpaper::run_start(steps, let_go, show_error);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    try {
        // The switches a shortcut or a script hands to the running copy.
        int count = 0;
        wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
        const wallpaper::StartCommand command =
            arguments && count > 1 ? wallpaper::start_command(count - 1, arguments + 1)
                                   : wallpaper::StartCommand::show;
        if (arguments) LocalFree(arguments);
        return start_program(instance, show_command, command);
    } catch (...) {
        // Only the steps' own table could not be made (out of memory).
        show_error(wallpaper::failure_text(wallpaper::Message::unexpected, ""));
    }
    return 1;
}
