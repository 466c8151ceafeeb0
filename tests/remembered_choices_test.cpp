#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/settings/categories.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using testing::Fault;

// What the switcher handed over to be kept, as the program would keep it.
struct Kept {
    std::mutex mutex;
    std::vector<int> categories;
    std::vector<std::string> intervals;
};

class RememberedChoices : public ::testing::Test {
protected:
    SwitcherSettings settings(int first_category, std::string first_interval) {
        return {.url_list = make_category_table(http_.host(), http_.host(), http_.host()),
                .path = folder_.str(),
                .set_wallpaper = recorder_.callback(),
                .limits = {.connect_timeout = 2s, .idle_timeout = 1s, .total_timeout = 3s},
                .first_retry_pause = 100ms,
                .max_retry_pause = 400ms,
                .first_category = first_category,
                .first_interval_text = std::move(first_interval),
                .category_chosen =
                    [this](int number) {
                        std::lock_guard lock(kept_.mutex);
                        kept_.categories.push_back(number);
                    },
                .interval_taken =
                    [this](const std::string& text) {
                        std::lock_guard lock(kept_.mutex);
                        kept_.intervals.push_back(text);
                    }};
    }

    testing::TempDir folder_;
    testing::WallpaperRecorder recorder_;
    testing::PictureServer http_{{}};
    Kept kept_;
};

struct StartCase {
    int first_category;
    const char* first_interval;
    const char* label;        // shown at start
    double seconds;           // the first cycle's wait while the field is unreadable
    const char* label_after;  // after one press of the category button
    int number_after;
};

// Out-of-range categories and unreadable intervals (a hand-edited or damaged
// setting) fall back on the first start's 二次元 and 0.1 minutes.
const StartCase start_cases[] = {
    {startup_category, "0.1", "二次元", 6.0, "影视", 1},
    {4, "15", "风景", 900.0, "二次元", 5},
    {1, "0.5", "影视", 30.0, "随机", 2},
    {5, "2", "二次元", 120.0, "影视", 1},
    {0, "abc", "二次元", 6.0, "影视", 1},
    {6, "-1", "二次元", 6.0, "影视", 1},
    {3, "", "女神", 6.0, "风景", 4},
};

class StartsWithTheKeptChoices : public RememberedChoices,
                                 public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartsWithTheKeptChoices, LabelIntervalAndTheNextCategory) {
    const StartCase& c = GetParam();
    http_.set_fault(Fault::server_error);  // the cycle ends at its fetch
    WallpaperSwitcher switcher(settings(c.first_category, c.first_interval));
    EXPECT_EQ(switcher.label_text(), c.label);
    // The field reads as nothing yet: the kept interval is the one in force.
    switcher.set_interval_text("not a number");
    EXPECT_FALSE(switcher.run_cycle());
    EXPECT_EQ(switcher.interval_seconds(), c.seconds);
    switcher.change_type();
    EXPECT_EQ(switcher.label_text(), c.label_after);
    EXPECT_EQ(switcher.category_number(), c.number_after);
    std::lock_guard lock(kept_.mutex);
    EXPECT_EQ(kept_.categories, std::vector<int>{c.number_after});
}

INSTANTIATE_TEST_SUITE_P(Cases, StartsWithTheKeptChoices, ::testing::ValuesIn(start_cases));

TEST_F(RememberedChoices, TheFieldShowsTheKeptInterval) {
    WallpaperSwitcher switcher(settings(4, "15"));
    EXPECT_EQ(switcher.interval_text(), "15");
    WallpaperSwitcher damaged(settings(4, "x"));
    EXPECT_EQ(damaged.interval_text(), initial_interval_text);
}

TEST_F(RememberedChoices, EachNewValidIntervalIsHandedOverOnce) {
    http_.set_fault(Fault::server_error);  // cycles read the field and end at the fetch
    WallpaperSwitcher switcher(settings(startup_category, "15"));
    // text typed into the field before a cycle -> handed over afterwards
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"15", {}},                    // the kept one is not handed back
        {"2", {"2"}},   {"2", {"2"}},  // unchanged: not again
        {"abc", {"2"}},                // unreadable: nothing kept
        {"", {"2"}},    {"0.5", {"2", "0.5"}}, {"15", {"2", "0.5", "15"}},
    };
    for (const auto& [text, expected] : steps) {
        switcher.set_interval_text(text);
        EXPECT_FALSE(switcher.run_cycle());
        std::lock_guard lock(kept_.mutex);
        EXPECT_EQ(kept_.intervals, expected) << "after \"" << text << "\"";
    }
}

TEST_F(RememberedChoices, EveryPressOfTheCategoryButtonIsHandedOver) {
    WallpaperSwitcher switcher(settings(2, "0.1"));
    for (int press = 0; press < 6; ++press) switcher.change_type();
    std::lock_guard lock(kept_.mutex);
    EXPECT_EQ(kept_.categories, (std::vector<int>{3, 4, 5, 1, 2, 3}));
}

TEST_F(RememberedChoices, AFailureToKeepLeavesTheSwitcherWorking) {
    SwitcherSettings failing = settings(1, "0");
    failing.category_chosen = [](int) { throw std::runtime_error("disk full"); };
    failing.interval_taken = [](const std::string&) { throw std::runtime_error("disk full"); };
    WallpaperSwitcher switcher(std::move(failing));
    switcher.change_type();
    EXPECT_EQ(switcher.label_text(), "随机");
    switcher.set_interval_text("0.001");
    EXPECT_TRUE(switcher.run_cycle());
    EXPECT_EQ(recorder_.calls().size(), 1u);
}

}  // namespace
}  // namespace wallpaper
