/*
 * Runs retry_wait over a table of header texts, each paired with its expected wait. Every row is
 * read against one fixed moment, so date results do not depend on the machine's clock.
 */
#include "switcher/sources/retry_after.h"

#include <gtest/gtest.h>

namespace wallpaper {
namespace {

using namespace std::chrono;

// "Sun, 06 Nov 1994 08:49:37 GMT", the moment every date below is read against.
const system_clock::time_point now = sys_days{1994y / November / 6} + 8h + 49min + 37s;

struct RetryCase {
    const char* header;
    seconds wait;
};

// Unreadable text gives default_retry_wait, while a readable wait that is too long gives
// max_retry_wait: 86400 passes unchanged and 86401 is capped. The 23-digit number overflows 64
// bits yet must still count as too long, not unreadable. Dates yield their distance from now, so
// 08:51:37 less 08:49:37 is 120s.
const RetryCase retry_cases[] = {
    {"120", 120s},
    {"0", 0s},
    {"  30 ", 30s},
    {"86400", 86400s},
    {"86401", max_retry_wait},
    {"99999999999999999999999", max_retry_wait},
    {"", default_retry_wait},
    {"   ", default_retry_wait},
    {"-5", default_retry_wait},
    {"1.5", default_retry_wait},
    {"12abc", default_retry_wait},
    {"soon", default_retry_wait},
    // The three date forms HTTP allows.
    {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
    {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
    {"Sun Nov  6 08:49:47 1994", 10s},
    {"Mon, 07 Nov 1994 08:49:37 GMT", 86400s},
    {"Tue, 08 Nov 1994 08:49:37 GMT", max_retry_wait},
    {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // already past
    {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
    // Dates that are no dates.
    {"Sun, 31 Feb 1994 08:49:37 GMT", default_retry_wait},
    {"Sun, 06 Nov 1994 25:49:37 GMT", default_retry_wait},
    {"Sun, 06 Nov 1994 08:51:37", default_retry_wait},
    {"Sun, 06 Nov 1994 08:51:37 GMT trailing", default_retry_wait},
    {"Sun, 06 Foo 1994 08:51:37 GMT", default_retry_wait},
};

TEST(RetryAfter, SecondsOrDateBecomeABoundedWait) {
    for (const RetryCase& c : retry_cases) {
        // EXPECT_EQ lets later rows run after a mismatch, and the quotes make blank headers
        // visible in the message.
        EXPECT_EQ(retry_wait(c.header, now), c.wait) << "\"" << c.header << "\"";
    }
}

}  // namespace
}  // namespace wallpaper
