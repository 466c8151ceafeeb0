#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"

// What the end-to-end tests use to run the program and work its window from a
// second process, as a user (or the system) would: messages to its windows,
// the screen's pixels, the desktop wallpaper setting, the image file, and the
// loopback picture server's control paths.
namespace wallpaper::e2e {

using namespace std::chrono_literals;

// A kernel handle, closed with CloseHandle.
using Handle = UniqueHandle<HANDLE, &CloseHandle>;

// A started program; terminated, if it still runs, when the owner goes.
class Process {
public:
    // With `output`, the program's standard output and error go there.
    explicit Process(const std::wstring& exe, HANDLE output = nullptr,
                     const std::wstring& arguments = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    DWORD id() const { return id_; }
    // True once the process has ended (within `timeout`).
    bool wait_exit(std::chrono::milliseconds timeout) const;
    // Valid once wait_exit returned true.
    DWORD exit_code() const;

private:
    Handle process_;
    Handle thread_;
    DWORD id_ = 0;
};

// Polls `condition` until it holds or `timeout` has passed; true if it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Visible top-level windows of a process.
std::vector<HWND> top_level_windows(DWORD process_id);
// The first of them `match` accepts, waiting up to `timeout`; null if none.
HWND wait_for_window(DWORD process_id, const std::function<bool(HWND)>& match,
                     std::chrono::milliseconds timeout);

// Child windows in z-order (for controls created in a row: creation order).
std::vector<HWND> child_windows(HWND parent);
std::wstring class_of(HWND hwnd);
// A top-level window's caption, as the system keeps it (no message sent).
std::wstring title_of(HWND hwnd);
// WM_GETTEXT; throws if the window does not answer within `timeout`.
std::wstring text_of(HWND hwnd, std::chrono::milliseconds timeout = 10s);
// WM_SETTEXT; throws if the window does not answer within `timeout`.
void set_text(HWND hwnd, const std::wstring& text, std::chrono::milliseconds timeout = 10s);
// BM_CLICK, returning once the owner has handled the click (a button that
// starts a fetch returns once the fetch has started); throws on timeout.
void click(HWND button, std::chrono::milliseconds timeout = 60s);
// A left click of the mouse at the middle of `hwnd`, through the system's
// input queue as a user's click comes: the system delivers it only to a
// window that takes input.
void mouse_click(HWND hwnd);
// True if the window's thread handles a message within `timeout`.
bool responds(HWND hwnd, std::chrono::milliseconds timeout = 5s);

// The window's rectangle relative to its parent's client area.
RECT rect_in_parent(HWND child);
// The screen's pixels inside `box` (screen coordinates), row by row.
std::vector<COLORREF> screen_pixels(const RECT& box);
// The smallest distance (Euclidean, in RGB) of any of `pixels` from `colour`.
double nearest_distance(const std::vector<COLORREF>& pixels, COLORREF colour);

// SPI_GETDESKWALLPAPER, asked by a new process (wallpaper_probe.exe beside
// this program): Wine shows each process the setting as it first read it.
std::wstring desktop_wallpaper();
void set_desktop_wallpaper(const std::wstring& path);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Adds the DER certificate at `path` to the prefix's trusted roots.
void trust_root_certificate(const std::filesystem::path& path);

// The picture server's control paths over HTTP: "fault?name=...", "clear",
// "log", "last". Throws wallpaper::HttpError when the server is not there.
std::string server_control(const std::string& command);
// The picture paths requested since the last "clear", in order.
std::vector<std::string> server_log();

}  // namespace wallpaper::e2e
