#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text at the Win32 edge: UTF-8 inside the program, UTF-16 at the system call.
namespace wallpaper {

// Both throw std::runtime_error on text that is not valid in its encoding.
std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// What the user typed or pasted, for to_utf8: each unpaired surrogate (a paste
// can carry one) becomes U+FFFD, so the text always converts. Plain C++, so
// it is checked on every build.
inline std::wstring repaired_utf16(std::wstring_view text) {
    std::wstring repaired(text);
    for (std::size_t at = 0; at < repaired.size(); ++at) {
        const auto unit = static_cast<std::uint32_t>(repaired[at]);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && at + 1 < repaired.size()) {
            const auto next = static_cast<std::uint32_t>(repaired[at + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                ++at;  // a pair
                continue;
            }
        }
        if (high || low) repaired[at] = static_cast<wchar_t>(0xFFFD);
    }
    return repaired;
}

// to_utf8 of repaired_utf16: never throws for the text's content.
std::string to_utf8_lenient(std::wstring_view utf16);

// The system's description of a GetLastError-style code, without the trailing
// line break, or nullopt when the system has none. `module` (an HMODULE, such
// as winhttp.dll's) is searched first, then the system's message table.
std::optional<std::string> system_message(unsigned long code, void* module = nullptr);

// system_message, or "unknown error <code>" when there is none.
std::string system_error_text(unsigned long code, void* module = nullptr);

}  // namespace wallpaper
