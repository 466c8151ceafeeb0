// Fuzzes the interval parser against a second, independent reading of the
// accepted notation (a regular expression and strtod).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "switcher/settings/interval.h"

namespace {

// The full-width forms, spelled out rather than computed.
const char* const full_width_digits[] = {"０", "１", "２", "３", "４",
                                         "５", "６", "７", "８", "９"};

std::string ascii_form(const std::string& text) {
    std::string out = text;
    for (int d = 0; d < 10; ++d) {
        for (std::size_t at; (at = out.find(full_width_digits[d])) != std::string::npos;) {
            out.replace(at, 3, 1, static_cast<char>('0' + d));
        }
    }
    // Both the full-width full stop and the ideographic one "。" that a
    // Chinese input method types are decimal points.
    for (const char* point : {"．", "。"}) {
        for (std::size_t at; (at = out.find(point)) != std::string::npos;) out.replace(at, 3, ".");
    }
    return out;
}

std::optional<double> reference(const std::string& text) {
    static const std::regex notation(R"(^[ \t]*([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)[ \t]*$)");
    std::smatch match;
    const std::string ascii = ascii_form(text);
    if (!std::regex_match(ascii, match, notation)) return std::nullopt;
    const std::string number = match[1].str();
    // Negative: a minus before a mantissa that is not all zeros ("-0" is zero).
    const bool negative =
        number[0] == '-' && match[2].str().find_first_of("123456789") != std::string::npos;
    // strtod's ERANGE also flags a result too close to zero for a double;
    // that is still a valid interval, and only an overflow (inf) is refused.
    const double minutes = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(minutes)) return std::nullopt;
    if (negative || minutes > wallpaper::max_interval_minutes) return std::nullopt;
    return minutes * 60.0 + 0.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // the field never holds NUL
    const std::optional<double> got = wallpaper::interval_seconds_from_text(text);
    const std::optional<double> want = reference(text);
    if (got.has_value() != want.has_value() || (got && *got != *want)) {
        std::fprintf(stderr, "interval mismatch for '%s': got %s, want %s\n", text.c_str(),
                     got ? std::to_string(*got).c_str() : "none",
                     want ? std::to_string(*want).c_str() : "none");
        std::abort();
    }
    if (got && (*got < 0 || std::signbit(*got))) std::abort();
    return 0;
}
