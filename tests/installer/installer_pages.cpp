// Goes through the installer's pages as a user would, from a second program:
// starts the installer, reads the sign-in box on the options page (and ticks
// it when asked) and the labels of the picture services' fields, then on the
// finish page reports its boxes, unticks "start now" when asked, and presses
// Finish. Prints one line per page it read:
//   sign-in: ticked|unticked
//   hosts: <label>; <label>; <label>
//   interval: <field's text> | <the note below it>
//   finish: <box text>=0|1; ...
// and exits 0 once the installer has ended with 0. With a fourth argument it
// types that into the interval field before going on.
//   installer_pages.exe <installer.exe> <keep|tick> <start-now: keep|untick> [interval]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win_text.h"

namespace {

using namespace std::chrono_literals;
using Handle = wallpaper::UniqueHandle<HANDLE, &CloseHandle>;

const std::wstring sign_in_text = L"登录时自动启动(&S)";
const std::wstring start_now_text = L"立即启动壁纸切换";

struct Found {
    DWORD process;
    HWND window = nullptr;
};

HWND installer_window(DWORD process) {
    Found found{process};
    EnumWindows(
        [](HWND hwnd, LPARAM param) {
            auto* f = reinterpret_cast<Found*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner != f->process || !IsWindowVisible(hwnd)) return TRUE;
            wchar_t name[64]{};
            GetClassNameW(hwnd, name, 64);
            if (std::wstring(name) != L"#32770") return TRUE;
            f->window = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.window;
}

std::wstring text_of(HWND hwnd) {
    wchar_t text[512]{};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        5000, &copied);
    return text;
}

// The visible check boxes anywhere inside the installer's window.
std::vector<HWND> check_boxes(HWND window) {
    std::vector<HWND> boxes;
    EnumChildWindows(
        window,
        [](HWND hwnd, LPARAM param) {
            wchar_t name[64]{};
            GetClassNameW(hwnd, name, 64);
            const LONG type = GetWindowLongW(hwnd, GWL_STYLE) & BS_TYPEMASK;
            if (_wcsicmp(name, L"Button") == 0 && IsWindowVisible(hwnd) &&
                (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX)) {
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&boxes));
    return boxes;
}

// The labels of the host fields on the options page, in order.
std::wstring host_labels(HWND window) {
    std::wstring labels;
    EnumChildWindows(
        window,
        [](HWND hwnd, LPARAM param) {
            wchar_t name[64]{};
            GetClassNameW(hwnd, name, 64);
            if (_wcsicmp(name, L"Static") != 0 || !IsWindowVisible(hwnd)) return TRUE;
            const std::wstring text = text_of(hwnd);
            if (text.starts_with(L"服务 ")) {
                auto& all = *reinterpret_cast<std::wstring*>(param);
                all += (all.empty() ? L"" : L"; ") + text;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&labels));
    return labels;
}

// The visible children of a class inside the installer's window, in order.
std::vector<HWND> visible_children(HWND window, const wchar_t* window_class) {
    struct Search {
        const wchar_t* window_class;
        std::vector<HWND> found;
    } search{window_class, {}};
    EnumChildWindows(
        window,
        [](HWND hwnd, LPARAM param) {
            auto& s = *reinterpret_cast<Search*>(param);
            wchar_t name[64]{};
            GetClassNameW(hwnd, name, 64);
            if (_wcsicmp(name, s.window_class) == 0 && IsWindowVisible(hwnd)) {
                s.found.push_back(hwnd);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The interval field (the options page's last field) and the note under it.
std::wstring interval_line(HWND window, HWND* field) {
    const std::vector<HWND> edits = visible_children(window, L"Edit");
    *field = edits.empty() ? nullptr : edits.back();
    std::wstring note;
    for (HWND label : visible_children(window, L"Static")) {
        const std::wstring text = text_of(label);
        if (text.find(L"流量") != std::wstring::npos) note = text;
    }
    return (*field ? text_of(*field) : L"") + L" | " + note;
}

// The options page, by its header.
bool options_page(HWND window) {
    for (HWND label : visible_children(window, L"Static")) {
        if (text_of(label) == L"选项") return true;
    }
    return false;
}

// The page that installs: it moves on to the finish page by itself, so a
// press of Next meant for it could land on the finish page unread.
bool installing(HWND window) {
    bool found = false;
    EnumChildWindows(
        window,
        [](HWND hwnd, LPARAM param) {
            wchar_t name[64]{};
            GetClassNameW(hwnd, name, 64);
            if (_wcsicmp(name, L"msctls_progress32") == 0 && IsWindowVisible(hwnd)) {
                *reinterpret_cast<bool*>(param) = true;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

bool ticked(HWND box) {
    DWORD_PTR state = 0;
    SendMessageTimeoutW(box, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &state);
    return state == BST_CHECKED;
}

void click(HWND button) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, &ignored);
}

void print(const std::wstring& line) {
    std::printf("%s\n", wallpaper::to_utf8(line).c_str());
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(
            stderr,
            "usage: installer_pages <installer.exe> <keep|tick> <keep|untick> [interval]\n");
        return 2;
    }
    const wchar_t* interval = argc == 5 ? argv[4] : nullptr;
    const bool tick_sign_in = std::wstring(argv[2]) == L"tick";
    const bool untick_start_now = std::wstring(argv[3]) == L"untick";

    std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::fprintf(stderr, "cannot start the installer: %lu\n", GetLastError());
        return 1;
    }
    const Handle process(info.hProcess);
    const Handle thread(info.hThread);

    bool sign_in_read = false;
    bool finish_read = false;
    bool branding_read = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the installer did not finish within 2 minutes\n");
            TerminateProcess(process.get(), 1);
            return 1;
        }
        std::this_thread::sleep_for(700ms);
        HWND window = installer_window(info.dwProcessId);
        if (!window) continue;
        // The line at the foot of every page (NSIS's branding text, 1028).
        if (!branding_read) {
            print(L"branding: " + text_of(GetDlgItem(window, 1028)));
            branding_read = true;
        }
        bool on_finish_page = false;
        for (HWND box : check_boxes(window)) {
            const std::wstring text = text_of(box);
            if (text == sign_in_text && !sign_in_read) {
                print(std::wstring(L"sign-in: ") + (ticked(box) ? L"ticked" : L"unticked"));
                print(L"hosts: " + host_labels(window));
                HWND field = nullptr;
                print(L"interval: " + interval_line(window, &field));
                if (interval && field) {
                    DWORD_PTR ignored = 0;
                    SendMessageTimeoutW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(interval),
                                        SMTO_ABORTIFHUNG, 5000, &ignored);
                }
                if (tick_sign_in && !ticked(box)) click(box);
                sign_in_read = true;
            }
            if (text == start_now_text) on_finish_page = true;
        }
        if (on_finish_page && !finish_read) {
            std::wstring line = L"finish:";
            for (HWND box : check_boxes(window)) {
                const std::wstring text = text_of(box);
                line += L" " + text + L"=" + (ticked(box) ? L"1" : L"0") + L";";
                if (text == start_now_text && untick_start_now && ticked(box)) click(box);
            }
            print(line);
            finish_read = true;
        }
        if (installing(window)) continue;
        // The options page may show before its controls are all made: it is
        // left only once its boxes have been read.
        if (!sign_in_read && options_page(window)) continue;
        // Next, Install or Finish: the same button, once it can be pressed.
        HWND next = GetDlgItem(window, IDOK);
        if (next && IsWindowEnabled(next) && IsWindowVisible(next)) click(next);
    }
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    if (!sign_in_read) std::fprintf(stderr, "no options page with the sign-in box was seen\n");
    if (!finish_read) std::fprintf(stderr, "no finish page was seen\n");
    return code == 0 && sign_in_read && finish_read ? 0 : 1;
}
