/*
 * Checks how three host names become the numbered table of labels and addresses, and how a
 * switcher walks through it. The first two tests look at tables alone. The last builds a switcher
 * on such a table and compares its label and address after each press, with no cycle started.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {
namespace {

// The first host fills categories 1, 3 and 4, the second only 2, port included, and the third only
// 5, the one https address.
TEST(CategoryTable, HoldsTheFiveEndpointsInOrder) {
    const CategoryTable table = make_category_table("a.test", "b.test:8080", "c.test");
    const CategoryTable expected = {
        {1, {"影视", "http://a.test/api/yingshi/img.php"}},
        {2, {"随机", "http://b.test:8080/1920/1080/"}},
        {3, {"女神", "http://a.test/api/nvsheng/img.php"}},
        {4, {"风景", "http://a.test/api/fengjing/img.php"}},
        {5, {"二次元", "https://c.test/img/acg.php"}},
    };
    EXPECT_EQ(table, expected);
}

TEST(CategoryTable, ProgramDefaultsUseTheBuildHosts) {
    const CategoryTable table = default_category_table();
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table.at(2).second, "http://picsum.photos/1920/1080/");
    EXPECT_TRUE(table.at(5).second.starts_with("https://"));
}

TEST(ChangeType, StepsThroughTheCategoriesFromStartUp) {
    testing::TempDir dir;
    testing::WallpaperRecorder recorder;
    const CategoryTable table = make_category_table("a.test", "b.test", "c.test");
    WallpaperSwitcher switcher(
        {.url_list = table, .path = dir.str(), .set_wallpaper = recorder.callback()});

    // Before any press the switcher stands at category 5, so the first press wraps to 1.
    EXPECT_EQ(switcher.label_text(), "二次元");
    EXPECT_EQ(switcher.current_url(), "https://c.test/img/acg.php");

    // Five presses come back to category 5; two more show that the round repeats.
    const struct {
        const char* label;
        const char* url;
    } presses[] = {
        {"影视", "http://a.test/api/yingshi/img.php"},
        {"随机", "http://b.test/1920/1080/"},
        {"女神", "http://a.test/api/nvsheng/img.php"},
        {"风景", "http://a.test/api/fengjing/img.php"},
        {"二次元", "https://c.test/img/acg.php"},
        {"影视", "http://a.test/api/yingshi/img.php"},
        {"随机", "http://b.test/1920/1080/"},
    };
    for (std::size_t i = 0; i < std::size(presses); ++i) {
        SCOPED_TRACE("press " + std::to_string(i + 1));
        switcher.change_type();
        EXPECT_EQ(switcher.label_text(), presses[i].label);
        EXPECT_EQ(switcher.current_url(), presses[i].url);
    }
    // Changing the category alone must not touch the desktop.
    EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace wallpaper
