/*
 * Drives a program from outside, as a user would: starts it, finds its windows, reads and sets
 * their text, clicks, and samples the colours on screen. A Process supplies the id that
 * wait_for_window searches by, and the window found is then handed to the message, mouse and pixel
 * functions. Messages go out with a timeout, so a hung window ends in an exception or a false
 * result, not in a stuck caller. Apart from Process, which owns its handles, nothing here keeps
 * state between calls. Further helpers handle files, the desktop wallpaper, the root certificate
 * store and the picture server's control requests.
 */
#include "tests/e2e/window_driver.h"

#include <wincrypt.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/http_client.h"
#include "platform/win_text.h"
#include "window/win_handles.h"

namespace wallpaper::e2e {
namespace {

[[noreturn]] void throw_last_error(const std::string& step) {
    // The code is read before the message is built, because later calls may overwrite the thread's
    // last error.
    const DWORD error = GetLastError();
    throw std::runtime_error(step + " failed: " + system_error_text(error));
}

std::string describe(const std::filesystem::path& path) { return to_utf8(path.wstring()); }

// The count must fit 32 bits and not be negative: -1 ms would become 4294967295.
UINT timeout_ms(std::chrono::milliseconds timeout) { return static_cast<UINT>(timeout.count()); }

// A window's answer to a message, or an exception when its thread does not
// handle the message in time (hung, or blocked in a long handler).
LRESULT send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
             std::chrono::milliseconds timeout, const char* what) {
    DWORD_PTR result = 0;
    // The return value only tells whether the message was handled; the window's answer arrives in
    // result. An answer of 0 is therefore not mistaken for a timeout.
    if (!SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_NORMAL, timeout_ms(timeout),
                             &result)) {
        throw_last_error(what);
    }
    return static_cast<LRESULT>(result);
}

using MemoryDc = UniqueHandle<HDC, &DeleteDC>;
using Bitmap = UniqueHandle<HBITMAP, &DeleteObject>;

}  // namespace

// The path is quoted here, but arguments are appended as they are, so the caller quotes any that
// contain spaces. A non-null output receives both standard output and standard error, and must be
// an inheritable handle.
Process::Process(const std::wstring& exe, HANDLE output, const std::wstring& arguments) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command line, so it needs a mutable string of its own.
    std::wstring command_line = L"\"" + exe + L"\"";
    if (!arguments.empty()) command_line += L" " + arguments;
    // Wine now and then loses a new process before it has started, on a busy
    // machine, and reports ERROR_INTERNAL_ERROR; only that is tried again.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, output != nullptr, 0,
                           nullptr, nullptr, &startup, &info)) {
            break;
        }
        // The third failure throws, so there are at most two pauses, 400 ms in total. Any other
        // error throws on the first attempt.
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) {
            throw_last_error("starting " + to_utf8(exe));
        }
        std::this_thread::sleep_for(200ms);
    }
    process_ = Handle(info.hProcess);
    thread_ = Handle(info.hThread);
    id_ = info.dwProcessId;
}

// A program still running is ended here, so none outlives its Process object. TerminateProcess
// returns before the process is gone, hence the wait of up to 10 seconds afterwards.
Process::~Process() {
    if (!wait_exit(0ms)) {
        TerminateProcess(process_.get(), 255);
        WaitForSingleObject(process_.get(), 10'000);
    }
}

// A timeout of 0 ms only polls. False means the exit was not seen in time, or that the wait itself
// failed.
bool Process::wait_exit(std::chrono::milliseconds timeout) const {
    return WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) ==
           WAIT_OBJECT_0;
}

// Call this after wait_exit has returned true: for a running process the call succeeds and gives
// STILL_ACTIVE (259).
DWORD Process::exit_code() const {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) throw_last_error("GetExitCodeProcess");
    return code;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout. With 120 ms and a quick condition, the tests fall at about 0, 50, 100 and 150
        // ms. A slow condition is not interrupted and can overrun the deadline.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::vector<HWND> top_level_windows(DWORD process_id) {
    struct Search {
        DWORD process_id;
        std::vector<HWND> found;
    } search{process_id, {}};
    // EnumWindows calls back before it returns, so passing the address of the local search is
    // sound. The lambda captures nothing because the API takes a plain function pointer.
    EnumWindows(
        [](HWND hwnd, LPARAM context) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner == s.process_id && IsWindowVisible(hwnd)) s.found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Returns the first visible top-level window that matches, or null when the time runs out. The
// windows are listed afresh on each poll, so match may see the same window many times.
HWND wait_for_window(DWORD process_id, const std::function<bool(HWND)>& match,
                     std::chrono::milliseconds timeout) {
    HWND found = nullptr;
    eventually(
        [&] {
            for (HWND hwnd : top_level_windows(process_id)) {
                if (match(hwnd)) {
                    found = hwnd;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::vector<HWND> child_windows(HWND parent) {
    std::vector<HWND> children;
    // The enumeration also descends into children of children, and hidden windows are included,
    // unlike in top_level_windows.
    EnumChildWindows(
        parent,
        [](HWND hwnd, LPARAM context) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(context)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    return children;
}

std::wstring class_of(HWND hwnd) {
    wchar_t name[256] = {};
    // A window that has gone gives an empty name, not an exception, so a match that compares class
    // names just fails for it.
    if (!GetClassNameW(hwnd, name, 256)) return {};
    return name;
}

// For another process's window this reads the caption the system holds, without sending a message,
// so a hung window cannot block it. It cannot read the text of a control in another process;
// text_of does that.
std::wstring title_of(HWND hwnd) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    // The extra character makes room for the terminator and is cut off again: a title of 4
    // characters uses a buffer of 5 and is resized to 4.
    text.resize(
        static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Each of the two messages has the full timeout, so the call can take twice as long. If the text
// grows between them, the result is cut to the length first reported.
std::wstring text_of(HWND hwnd, std::chrono::milliseconds timeout) {
    const auto length = send(hwnd, WM_GETTEXTLENGTH, 0, 0, timeout, "WM_GETTEXTLENGTH");
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto copied = send(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             timeout, "WM_GETTEXT");
    text.resize(static_cast<std::size_t>(copied));
    return text;
}

void set_text(HWND hwnd, const std::wstring& text, std::chrono::milliseconds timeout) {
    if (!send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), timeout, "WM_SETTEXT")) {
        throw std::runtime_error("WM_SETTEXT refused");
    }
}

// The message returns only once the button's handler has finished, so a handler that opens a modal
// dialog makes this time out and throw.
void click(HWND button, std::chrono::milliseconds timeout) {
    send(button, BM_CLICK, 0, 0, timeout, "BM_CLICK");
}

// Sends real input to the screen position, so the window's centre must not be covered by another
// window. It returns without waiting for the click to be handled.
void mouse_click(HWND hwnd) {
    RECT box{};
    if (!GetWindowRect(hwnd, &box)) throw_last_error("GetWindowRect");
    if (!SetCursorPos((box.left + box.right) / 2, (box.top + box.bottom) / 2)) {
        throw_last_error("SetCursorPos");
    }
    INPUT press[2]{};
    press[0].type = INPUT_MOUSE;
    press[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    press[1].type = INPUT_MOUSE;
    press[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    // Both events go in one call, so no other input can come between press and release.
    if (SendInput(2, press, sizeof(INPUT)) != 2) throw_last_error("SendInput");
}

// WM_NULL asks for no action, so an answer shows only that the window's thread is handling
// messages. Unlike send, this reports failure as false.
bool responds(HWND hwnd, std::chrono::milliseconds timeout) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, timeout_ms(timeout),
                               &result) != 0;
}

RECT rect_in_parent(HWND child) {
    RECT rect{};
    if (!GetWindowRect(child, &rect)) throw_last_error("GetWindowRect");
    // The RECT is converted as two points, to the parent's client area. With that area's origin at
    // (100, 200), a child at (110, 230)-(190, 260) becomes (10, 30)-(90, 60).
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The box is in screen coordinates. Pixels come back row by row from the top, so the one at (x, y)
// within the box has index y * width + x. An empty or inverted box gives no pixels.
std::vector<COLORREF> screen_pixels(const RECT& box) {
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    if (width <= 0 || height <= 0) return {};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    const WindowDc screen(nullptr);  // the DC of the whole screen
    if (!screen.get()) throw_last_error("reading the screen");
    const MemoryDc memory(CreateCompatibleDC(screen.get()));
    if (!memory) throw_last_error("making a memory DC");
    void* bits = nullptr;
    const Bitmap bitmap(CreateDIBSection(memory.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap) throw_last_error("making a bitmap");
    {
        // The block ends the selection before the bitmap is destroyed, as GDI does not delete a
        // bitmap that is still selected into a DC.
        const SelectedObject selected(memory.get(), bitmap.get());
        if (!BitBlt(memory.get(), 0, 0, width, height, screen.get(), box.left, box.top, SRCCOPY)) {
            throw_last_error("copying the screen");
        }
    }
    // GDI may queue drawing calls, so without the flush the bits could be read before the copy has
    // reached them.
    GdiFlush();
    std::vector<COLORREF> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const auto* bgrx = static_cast<const BYTE*>(bits);
    // At 32 bits a pixel, rows have no padding, so one pointer can run through the whole image.
    // Each pixel is stored as blue, green, red and an unused byte, while RGB takes red first.
    for (int i = 0; i < width * height; ++i, bgrx += 4) {
        pixels.push_back(RGB(bgrx[2], bgrx[1], bgrx[0]));
    }
    return pixels;
}

// The distance is Euclidean over the three channels: (252, 4, 0) against (255, 0, 0) gives 5. With
// no pixels it is infinity, so a test for closeness fails.
double nearest_distance(const std::vector<COLORREF>& pixels, COLORREF colour) {
    double nearest = std::numeric_limits<double>::infinity();
    for (COLORREF pixel : pixels) {
        const double r = GetRValue(pixel) - GetRValue(colour);
        const double g = GetGValue(pixel) - GetGValue(colour);
        const double b = GetBValue(pixel) - GetBValue(colour);
        nearest = std::min(nearest, std::sqrt(r * r + g * g + b * b));
    }
    return nearest;
}

std::wstring desktop_wallpaper() {
    wchar_t self[MAX_PATH + 1] = {};
    if (!GetModuleFileNameW(nullptr, self, MAX_PATH)) throw_last_error("GetModuleFileNameW");
    const std::filesystem::path probe =
        std::filesystem::path(self).replace_filename(L"wallpaper_probe.exe");

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) throw_last_error("CreatePipe");
    Handle reader(read_end);
    Handle writer(write_end);
    // Both pipe ends were created inheritable; the read end is taken back so that the probe
    // inherits only the write end.
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

    Process process(probe.wstring(), writer.get());
    writer.reset();  // the probe's copy is now the only one: reading ends when it exits
    std::string output;
    char buffer[512];
    DWORD got = 0;
    // Reading comes before waiting for the exit, since a probe blocked on a full pipe would never
    // finish. ReadFile fails once the last write handle closes, which ends the loop.
    while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output.append(buffer, got);
    }
    if (!process.wait_exit(30s) || process.exit_code() != 0) {
        throw std::runtime_error("wallpaper_probe.exe failed: " + output);
    }
    return to_utf16(output);
}

void set_desktop_wallpaper(const std::wstring& path) {
    // The API takes a non-const pointer, hence the copy.
    std::wstring copy = path;
    // As the program sets it: for the running desktop only.
    if (!SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, copy.data(), 0)) {
        throw_last_error("SPI_SETDESKWALLPAPER");
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + describe(path));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // An earlier failure to open or write leaves the stream in a failed state, so this one check
    // covers all three steps.
    if (!out.flush()) throw std::runtime_error("cannot write " + describe(path));
}

// The file must hold a single certificate in binary DER form. It goes into the current user's root
// store and stays there after this process ends.
void trust_root_certificate(const std::filesystem::path& path) {
    const std::string der = read_file(path);
    if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()))) {
        throw_last_error("adding " + describe(path) + " to the trusted roots");
    }
}

// The command is put into the URL unescaped, so it must already be valid there. The body is
// collected whatever the status, which lets the exception quote the server's reply.
std::string server_control(const std::string& command) {
    std::string body;
    const HttpResponse response =
        http_get("http://" WALLPAPER_HOST_A "/_control/" + command, {},
                 [&](const char* data, std::size_t size) { body.append(data, size); });
    if (response.status != 200) {
        throw std::runtime_error("the picture server refused " + command + ": " + body);
    }
    return body;
}

// Returns the requested paths in log order, repeats included: lines "/", "/a.jpg", "/a.jpg" give
// two entries.
std::vector<std::string> server_log() {
    std::istringstream text(server_control("log"));
    std::vector<std::string> paths;
    for (std::string line; std::getline(text, line);) {
        // No picture lives at the root; a request for it comes from a program
        // that probes the port (another test run waiting for it to be free).
        if (line != "/") paths.push_back(line);
    }
    return paths;
}

}  // namespace wallpaper::e2e
