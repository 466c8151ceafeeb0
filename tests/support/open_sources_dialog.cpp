// Opens the "图片来源" dialog of the running switcher from outside, as its
// system menu would: posts the menu's command to the control window. For the
// screenshot script and manual checks. Exits 1 when no window shows up within
// 30 seconds.
#include <windows.h>

#include <string>

namespace {

constexpr WPARAM sources_command = 0x0140;

HWND control_window() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND hwnd, LPARAM param) {
            wchar_t title[128]{};
            GetWindowTextW(hwnd, title, 128);
            if (std::wstring(title).starts_with(L"壁纸切---by vemrak--->") &&
                IsWindowVisible(hwnd)) {
                *reinterpret_cast<HWND*>(param) = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace

int wmain() {
    for (int i = 0; i < 150; ++i) {
        if (HWND window = control_window()) {
            return PostMessageW(window, WM_SYSCOMMAND, sources_command, 0) ? 0 : 1;
        }
        Sleep(200);
    }
    return 1;
}
