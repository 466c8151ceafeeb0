#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// What every settings value goes through first, whatever it names.
namespace wallpaper {

// The value without the blanks around it.
inline std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters lower-cased; other bytes (UTF-8 included) kept as they are.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

}  // namespace wallpaper
