#pragma once

#include <optional>
#include <string_view>

namespace wallpaper {

// Longest interval accepted: 31 days, well inside what every platform's
// timed wait can express.
inline constexpr double max_interval_minutes = 31.0 * 24 * 60;

// Reads the interval field's text (minutes, a decimal number: optional sign,
// digits with an optional fraction or a point and digits, optional exponent,
// blanks around it ignored; full-width digits and full stop as typed by
// Chinese input methods count as their ASCII forms). Gives the interval in
// seconds, or nothing for text that is not such a number, a negative number,
// or one over max_interval_minutes.
std::optional<double> interval_seconds_from_text(std::string_view text);

}  // namespace wallpaper
