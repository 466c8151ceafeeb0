/*
 * Opens the place a picture came from: a file is selected in its folder, a web link goes to the
 * program registered for it. A file must exist and a link must pass is_web_link before either is
 * attempted. Failures go through fail, which throws with the path or link in its text.
 */
#include "window/picture_origin_win.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win_text.h"
#include "window/messages.h"

namespace wallpaper {
namespace {

using Handle = UniqueHandle<HANDLE, &CloseHandle>;

bool starts_with_scheme(std::string_view link, std::string_view scheme) {
    return link.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), link.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

[[noreturn]] void fail(const std::string& detail) {
    throw std::runtime_error(std::string(text_of(Message::origin_open_failed)) + detail);
}

// Explorer's own "/select," switch, started directly (no shell parses the
// line). A Windows path cannot hold a double quote, so quoting it keeps
// commas and blanks inside it.
void select_with_explorer(const std::wstring& path) {
    if (path.find(L'"') != std::wstring::npos) fail(to_utf8(path));
    std::wstring windows(MAX_PATH, L'\0');
    const UINT length = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    // A length of the buffer's size or more means the path did not fit.
    if (length == 0 || length >= windows.size()) fail(to_utf8(path));
    windows.resize(length);
    const std::wstring explorer = windows + L"\\explorer.exe";
    // Kept in a writable string because CreateProcessW may change the command line in place.
    std::wstring command = L"\"" + explorer + L"\" /select,\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(explorer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        fail(to_utf8(path) + "\n" + system_error_text(GetLastError()));
    }
    // Closing the handles does not end Explorer, which is not waited for.
    const Handle process_handle(process.hProcess);
    const Handle thread_handle(process.hThread);
}

void show_file_in_folder(const std::wstring& path) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(path.c_str());
    HRESULT shown = E_FAIL;
    if (item) {
        // With a count of 0, the item itself is selected in its parent folder.
        shown = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
        ILFree(item);
    }
    // Only a successful CoInitializeEx is balanced, S_FALSE included; it fails when the thread
    // already uses another COM mode.
    if (SUCCEEDED(com)) CoUninitialize();
    if (FAILED(shown)) select_with_explorer(path);
}

}  // namespace

bool is_web_link(std::string_view link) {
    if (!starts_with_scheme(link, "https://") && !starts_with_scheme(link, "http://")) return false;
    return std::none_of(link.begin(), link.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 text is accepted; as signed chars they would be
        // negative and count as blanks.
        return byte <= 0x20 || byte == 0x7f;
    });
}

void open_picture_origin(HWND owner, const PictureOrigin& origin) {
    // A picture without a link is no error: nothing is opened.
    if (origin.link.empty()) return;
    const std::wstring link = to_utf16(origin.link);
    if (origin.is_file) {
        if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
            fail(origin.link + "\n" + system_error_text(GetLastError()));
        }
        show_file_in_folder(link);
        return;
    }
    if (!is_web_link(origin.link)) fail(origin.link);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(owner, L"open", link.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute's own codes: above 32 is success.
    if (result <= 32) fail(origin.link);
}

}  // namespace wallpaper
