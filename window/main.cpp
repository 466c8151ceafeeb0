#include <windows.h>
// commctrl.h builds on the types windows.h declares.
#include <commctrl.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_steps.h"
#include "platform/win_text.h"
#include "switcher/wallpaper_switcher.h"
#include "window/control_window.h"
#include "window/last_error.h"
#include "window/messages.h"
#include "window/win_handles.h"

namespace {

// Never throws: it runs inside the last catch.
std::wstring utf16_or_mark(std::string_view utf8) {
    try {
        return wallpaper::to_utf16(utf8);
    } catch (...) {
        return L"?";
    }
}

void show_error(const std::string& text) {
    MessageBoxW(nullptr, utf16_or_mark(text).c_str(),
                utf16_or_mark(text_of(wallpaper::Message::error_caption)).c_str(),
                MB_OK | MB_ICONERROR);
}

void run_message_loop(const wallpaper::ControlWindow& window) {
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) return;
        if (got == -1) wallpaper::throw_last_error(wallpaper::Message::read_window_messages);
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
    MessageBoxW(owner.get(), utf16_or_mark(text_of(wallpaper::Message::closing_notice)).c_str(),
                utf16_or_mark(text_of(wallpaper::Message::closing_notice_caption)).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    wallpaper::SwitcherSettings settings;
    const std::string folder = settings.path;
    std::optional<wallpaper::WallpaperSwitcher> switcher;
    try {
        switcher.emplace(std::move(settings));
    } catch (const wallpaper::FileError& error) {
        show_error(wallpaper::folder_error_text(folder, error.reason()));
        return 1;
    } catch (const std::exception&) {
        show_error(wallpaper::folder_error_text(folder, ""));
        return 1;
    }

    try {
        const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        {
            wallpaper::ControlWindow window(instance, *switcher, show_command);
            switcher->start();
            run_message_loop(window);
            window.rethrow_failure();
        }
        show_closing_notice(instance);
    } catch (const wallpaper::WindowError& error) {
        show_error(wallpaper::failure_text(error.step(), error.reason()));
        return 1;
    } catch (const std::exception& error) {
        // Not one of ours: its own text, in whatever words it has, goes on
        // the second line.
        show_error(wallpaper::failure_text(wallpaper::Message::unexpected, error.what()));
        return 1;
    }
    // Before the switcher's destructor, which would end the switching: a
    // switcher that was not stopped keeps the process alive without a window.
    switcher->join();
    return 0;
}
