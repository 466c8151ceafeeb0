/*
 * Turns a Retry-After header into a number of seconds to wait, from either a count or an HTTP
 * date. The small readers share a position `at`, which each moves past what it has read, so they
 * must be called in the order of the text. A reader that finds something else returns nothing or
 * false, and http_date then gives up on the whole text. retry_wait replaces unreadable text with
 * the default and caps what it could read.
 */
#include "switcher/sources/retry_after.h"

#include <algorithm>
#include <array>
#include <optional>

namespace wallpaper {
namespace {

using namespace std::chrono;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // For "  120 " the first kept index is 2 and the last 4, so the length is 4 - 2 + 1 = 3.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Reads `digits` decimal digits (or, with digits 0, one or more) at `at`.
std::optional<long long> number(std::string_view text, std::size_t& at, std::size_t digits = 0) {
    const std::size_t start = at;
    long long value = 0;
    // With digits 2, "123" gives 12 and leaves the "3", on which the caller's next literal fails.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' &&
           (digits == 0 || at - start < digits)) {
        // Saturates far past any bound: a huge count is still a count.
        value = std::min(value * 10 + (text[at] - '0'), 1'000'000'000'000LL);
        ++at;
    }
    if (at == start || (digits != 0 && at - start != digits)) return std::nullopt;
    return value;
}

bool literal(std::string_view text, std::size_t& at, std::string_view expected) {
    // On a mismatch `at` stays put, which lets callers try one text after another at the same
    // place. `at` must not be past the end, or substr throws.
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
}

std::optional<unsigned> month_number(std::string_view text, std::size_t& at) {
    static constexpr std::array<std::string_view, 12> names = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < names.size(); ++i) {
        if (literal(text, at, names[i])) return i + 1;
    }
    return std::nullopt;
}

struct Clock {
    long long hour, minute, second;
};

std::optional<Clock> clock_time(std::string_view text, std::size_t& at) {
    const auto hour = number(text, at, 2);
    if (!hour || !literal(text, at, ":")) return std::nullopt;
    const auto minute = number(text, at, 2);
    if (!minute || !literal(text, at, ":")) return std::nullopt;
    const auto second = number(text, at, 2);
    // Second 60 is accepted because a leap second is written that way.
    if (!second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    return Clock{*hour, *minute, *second};
}

std::optional<system_clock::time_point> moment(long long year, unsigned month, long long day,
                                               const Clock& time) {
    // The std::chrono:: prefix is needed: the parameters year, month and day hide the type names.
    const year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                              std::chrono::day(static_cast<unsigned>(day))};
    // Refuses days the calendar lacks, such as 31 April.
    if (!date.ok()) return std::nullopt;
    // A second of 60 simply carries over: 23:59:60 becomes 00:00:00 of the next day.
    return sys_days(date) + hours(time.hour) + minutes(time.minute) + seconds(time.second);
}

// The three forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT" (the one
// servers send), "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<system_clock::time_point> http_date(std::string_view text) {
    const auto comma = text.find(", ");
    if (comma != std::string_view::npos) {
        // Reading starts after the comma, so the weekday is not looked at and may be short or
        // long.
        std::size_t at = comma + 2;
        const auto day = number(text, at, 2);
        // The character after the day picks the form: a blank means "06 Nov 1994" with a
        // four-digit year, a "-" means "06-Nov-94" with two digits.
        const bool long_form = !literal(text, at, " ");
        if (!day || (long_form && !literal(text, at, "-"))) return std::nullopt;
        const auto month = month_number(text, at);
        if (!month || !literal(text, at, long_form ? "-" : " ")) return std::nullopt;
        auto year = number(text, at, long_form ? 2 : 4);
        if (!year || !literal(text, at, " ")) return std::nullopt;
        // Two-digit years: the nearest century that is not in the future.
        if (long_form) *year += *year < 70 ? 2000 : 1900;
        const auto time = clock_time(text, at);
        if (!time || !literal(text, at, " GMT") || at != text.size()) return std::nullopt;
        return moment(*year, *month, *day, *time);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    std::size_t at = 3;
    if (text.size() < 4 || !literal(text, at, " ")) return std::nullopt;
    const auto month = month_number(text, at);
    if (!month || !literal(text, at, " ")) return std::nullopt;
    // A day below 10 is padded with a second blank, as in "Nov  6", but "Nov 16" has none, so the
    // result is ignored.
    literal(text, at, " ");
    const auto day = number(text, at);
    if (!day || !literal(text, at, " ")) return std::nullopt;
    const auto time = clock_time(text, at);
    if (!time || !literal(text, at, " ")) return std::nullopt;
    const auto year = number(text, at, 4);
    if (!year || at != text.size()) return std::nullopt;
    return moment(*year, *month, *day, *time);
}

}  // namespace

std::chrono::seconds retry_wait(std::string_view header, system_clock::time_point now) {
    const std::string_view text = trimmed(header);
    if (text.empty()) return default_retry_wait;
    std::size_t at = 0;
    // The digits must fill the whole text: "120" is a count, while "120 s" goes on to http_date
    // and ends as the default.
    if (const auto count = number(text, at); count && at == text.size()) {
        return std::min(seconds(*count), max_retry_wait);
    }
    const auto until = http_date(text);
    if (!until) return default_retry_wait;
    // A date already past means no wait at all; any minimum is up to the caller.
    if (*until <= now) return seconds(0);
    // Rounded up so the wait does not end before the date: 1.2 s left gives 2 s.
    return std::min(ceil<seconds>(*until - now), max_retry_wait);
}

}  // namespace wallpaper
