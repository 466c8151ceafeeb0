#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text at the Win32 edge: UTF-8 inside the program, UTF-16 at the system call.
namespace wallpaper {

// Both throw std::runtime_error on text that is not valid in its encoding.
std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// The system's description of a GetLastError-style code, without the trailing
// line break, or nullopt when the system has none. `module` (an HMODULE, such
// as winhttp.dll's) is searched first, then the system's message table.
std::optional<std::string> system_message(unsigned long code, void* module = nullptr);

// system_message, or "unknown error <code>" when there is none.
std::string system_error_text(unsigned long code, void* module = nullptr);

}  // namespace wallpaper
