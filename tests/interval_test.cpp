#include "switcher/settings/interval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace wallpaper {
namespace {

struct IntervalCase {
    const char* text;
    std::optional<double> seconds;
};

void PrintTo(const IntervalCase& c, std::ostream* out) { *out << "'" << c.text << "'"; }

const IntervalCase interval_cases[] = {
    // Readable: minutes times 60.
    {"0", 0.0},
    {"1", 60.0},
    {"0.5", 30.0},
    {"2.5", 150.0},
    {"0.1", 6.0},
    {" 1e-1 ", 6.0},
    {"\t2\t", 120.0},
    {"+.5", 30.0},
    {"5.", 300.0},
    {"1E1", 600.0},
    {"1e+1", 600.0},
    {"-0", 0.0},
    {"０．５", 30.0},
    // "。" as a Chinese input method types the point.
    {"0。5", 30.0},
    {"。5", 30.0},
    {"1。", 60.0},
    {"１", 60.0},
    {" ２．５ ", 150.0},
    {"44640", 44640.0 * 60},  // 31 days, the longest accepted
    // Where the parser and the fuzzer's reference disagreed: numbers below a
    // double's normal range, and below its range altogether. Not negative,
    // so (next to) zero.
    {"1e-310", 1e-310 * 60},
    {"1e-400", 0.0},
    {"0.000000000000000000000000000001e-380", 0.0},
    {"-0e-400", 0.0},
    {"100000000000000000000e-30000000000", 0.0},
    // Refused: the previous interval stays in force.
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"abc", std::nullopt},
    {"1a", std::nullopt},
    {"1 2", std::nullopt},
    {".", std::nullopt},
    {"+", std::nullopt},
    {"e5", std::nullopt},
    {"1e", std::nullopt},
    {"1e+", std::nullopt},
    {"inf", std::nullopt},
    {"infinity", std::nullopt},
    {"nan", std::nullopt},
    {"0x10", std::nullopt},
    {"0x1p3", std::nullopt},
    {"1,5", std::nullopt},
    {"1_000", std::nullopt},
    {"1'000", std::nullopt},
    {"-1", std::nullopt},
    {"-0.5", std::nullopt},
    {"44640.1", std::nullopt},
    {"1e400", std::nullopt},
    {"0.00000000000000000001e30000000000", std::nullopt},
    {"-1e-310", std::nullopt},
    {"-1e-400", std::nullopt},
    {"--1", std::nullopt},
    {"１a", std::nullopt},
    {"\xEF\xBC", std::nullopt},  // a cut-off full-width character
    {"\xE3\x80", std::nullopt},  // a cut-off ideographic full stop
    {"。。5", std::nullopt},
};

class IntervalText : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalText, GivesSecondsOrNothing) {
    const IntervalCase& c = GetParam();
    const std::optional<double> seconds = interval_seconds_from_text(c.text);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << "text: '" << c.text << "'";
    if (seconds) {
        EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << "text: '" << c.text << "'";
        EXPECT_FALSE(std::signbit(*seconds));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntervalText, ::testing::ValuesIn(interval_cases));

}  // namespace
}  // namespace wallpaper
