#pragma once

#include <chrono>
#include <string_view>

// How long a service that answered 429 or 503 asked to be left alone.
namespace wallpaper {

// Without a readable Retry-After, a minute; never more than a day, whatever
// the header says.
inline constexpr std::chrono::seconds default_retry_wait{60};
inline constexpr std::chrono::seconds max_retry_wait{24 * 60 * 60};

// The wait that the Retry-After value `header` asks for: whole seconds
// ("120"), or an HTTP date, counted from `now` (a date already past: no
// wait). Empty or unreadable: default_retry_wait. Bounded by max_retry_wait.
std::chrono::seconds retry_wait(std::string_view header, std::chrono::system_clock::time_point now);

}  // namespace wallpaper
