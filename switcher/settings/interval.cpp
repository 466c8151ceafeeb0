#include "switcher/settings/interval.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "switcher/settings/setting_text.h"

namespace wallpaper {
namespace {

// Replaces the full-width digits U+FF10..U+FF19 and the full-width full stop
// U+FF0E (UTF-8 EF BC 90..99 and EF BC 8E) by their ASCII forms, and the
// ideographic full stop "。" (U+3002, E3 80 82) that a Chinese input method
// types for "." by a decimal point.
std::string fold_full_width(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBC) {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            if (last >= 0x90 && last <= 0x99) {
                out += static_cast<char>('0' + (last - 0x90));
                i += 2;
                continue;
            }
            if (last == 0x8E) {
                out += '.';
                i += 2;
                continue;
            }
        }
        if (c == 0xE3 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            static_cast<unsigned char>(text[i + 2]) == 0x82) {
            out += '.';
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// True when `s` is exactly: [sign] (digits [. [digits]] | . digits) [e [sign] digits].
bool is_decimal_notation(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> interval_seconds_from_text(std::string_view text) {
    std::string folded = fold_full_width(text);
    std::string_view s = folded;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    if (!is_decimal_notation(s)) return std::nullopt;

    // from_chars takes no leading '+'; the notation check above already
    // guarantees what follows is a plain decimal number.
    if (s.front() == '+') s.remove_prefix(1);
    double minutes = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), minutes);
    if (end != s.data() + s.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Out of range is either far above the longest interval or a number
        // too close to zero for a double; strtod tells which (the program
        // never changes the C locale, so its decimal point is '.'). The
        // latter is a zero interval, unless it is negative.
        const double rounded = std::strtod(std::string(s).c_str(), nullptr);
        if (s.front() == '-' || std::fabs(rounded) >= 1.0) return std::nullopt;
        minutes = 0;
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    if (!std::isfinite(minutes) || minutes < 0 || minutes > max_interval_minutes) {
        return std::nullopt;
    }
    return minutes * 60.0 + 0.0;  // + 0.0 turns "-0" into plain zero
}

}  // namespace wallpaper
