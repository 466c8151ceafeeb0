/*
 * Converts text between UTF-8 and UTF-16 for the Win32 calls and turns system error codes into
 * UTF-8 text. Each converter calls its Windows function twice, first to learn the length and then
 * to fill a string of exactly that size, and throws on input that is invalid or too long. The
 * message functions build on the converters, so a caller gets UTF-8 and never has to free the
 * system's buffer.
 */
#include "platform/win_text.h"

#include <windows.h>

#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wallpaper {
namespace {

int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("text too long");
    return static_cast<int>(size);
}

struct LocalFreeDeleter {
    void operator()(wchar_t* text) const { LocalFree(text); }
};

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
    // This must come first: the Windows call returns 0 for a zero length, which the check below
    // would take for invalid text.
    if (utf8.empty()) return {};
    const int size = checked_length(utf8.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length <= 0) throw std::runtime_error("text is not valid UTF-8");
    // The input size was passed explicitly, so the count includes no terminator: the two bytes of
    // "é" give a length of 1.
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = checked_length(utf16.size());
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size,
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) throw std::runtime_error("text is not valid UTF-16");
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, narrow.data(), length,
                        nullptr, nullptr);
    return narrow;
}

std::string to_utf8_lenient(std::wstring_view utf16) { return to_utf8(repaired_utf16(utf16)); }

std::optional<std::string> system_message(unsigned long code, void* module) {
    DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text and stores its address in
    // `buffer`, hence the cast. IGNORE_INSERTS is needed because no arguments are passed for
    // placeholders such as %1.
    const DWORD length =
        FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(buffer);
    if (length == 0 || buffer == nullptr) return std::nullopt;
    std::wstring_view text(buffer, length);
    // "Access is denied." followed by CR and LF shrinks from 19 units to 17. A message of nothing
    // but blanks ends up as an empty string, not as nullopt.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    try {
        return to_utf8(text);
    } catch (const std::runtime_error&) {
        // A message that is not valid UTF-16 still gives the caller a text, such as "error 5".
        return "error " + std::to_string(code);
    }
}

std::string system_error_text(unsigned long code, void* module) {
    if (auto text = system_message(code, module)) return *std::move(text);
    return "unknown error " + std::to_string(code);
}

}  // namespace wallpaper
