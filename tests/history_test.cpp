// The pictures shown: the history kept across starts, "上一张", "收藏这张"
// and "不要这张", on real files in temp folders and a real folder source.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/picture_files.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/history/favourites.h"
#include "switcher/history/refused_pictures.h"
#include "switcher/history/wallpaper_history.h"
#include "switcher/sources/picture_cache.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Adds 1 for each entry not named history.json, so a stray file counts as a copy too.
std::size_t copies_in(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& name : testing::folder_entries(folder)) count += name != "history.json";
    return count;
}

TEST(History, IsKeptAcrossStartsNewestFirstAndBounded) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "history";
    for (std::uint32_t serial = 1; serial <= 5; ++serial) {
        testing::write_picture(dir.path() / ("p" + std::to_string(serial) + ".bmp"), serial);
    }
    {
        // The inner scope ends this object before a second one opens the same folder, so the
        // checks below see what was read back from disk.
        WallpaperHistory history(folder.string(), 3);
        for (std::uint32_t serial = 1; serial <= 5; ++serial) {
            const PictureOrigin origin{"第" + std::to_string(serial) + "张", "https://example/",
                                       false, "https://example/" + std::to_string(serial)};
            // Serials 1 to 5 get categories 2, 3, 4, 5, 1 and times 1001 to 1005, so an entry
            // paired with the wrong picture shows up in several fields.
            history.add((dir.path() / ("p" + std::to_string(serial) + ".bmp")).string(),
                        static_cast<int>(serial % 5 + 1), origin, {"picture:x"}, 1'000 + serial);
        }
    }
    // A later start reads what the last one kept; the copies of those that
    // fell off the end are gone.
    const WallpaperHistory history(folder.string(), 3);
    const auto entries = history.entries();
    // A fatal check, because the loop and the before() calls index up to entries[2].
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t at = 0; at < 3; ++at) {
        // Newest first: at 0, 1 and 2 stand for serials 5, 4 and 3, and serials 1 and 2 are the
        // ones pushed out by the bound of 3.
        const std::uint32_t serial = 5 - static_cast<std::uint32_t>(at);
        EXPECT_EQ(entries[at].time, 1'000 + serial);
        EXPECT_EQ(entries[at].category, static_cast<int>(serial % 5 + 1));
        EXPECT_EQ(entries[at].origin.caption, "第" + std::to_string(serial) + "张");
        EXPECT_EQ(entries[at].origin.address, "https://example/" + std::to_string(serial));
        EXPECT_EQ(entries[at].names, std::vector<std::string>{"picture:x"});
        EXPECT_EQ(read_file(entries[at].file),
                  read_file(dir.path() / ("p" + std::to_string(serial) + ".bmp")));
    }
    EXPECT_EQ(copies_in(folder), 3u);
    // before() gives the next older entry, nothing for the oldest, and the newest when there is no
    // current entry to start from.
    EXPECT_EQ(history.before(entries[0]), entries[1]);
    EXPECT_EQ(history.before(entries[2]), std::nullopt);
    EXPECT_EQ(history.before(std::nullopt), entries[0]);
}

// Both adds carry the same bytes and so share one file. Removing through the second entry empties
// the list as well as the folder, so no entry is left pointing at a deleted copy.
TEST(History, APictureShownTwiceIsCopiedOnceAndRemovedWithItsLastEntry) {
    testing::TempDir dir;
    const fs::path picture = dir.path() / "p.bmp";
    testing::write_picture(picture, 1);
    WallpaperHistory history((dir.path() / "history").string());
    const auto first = history.add(picture.string(), 1, {}, {}, 1);
    const auto second = history.add(picture.string(), 2, {}, {}, 2);
    EXPECT_EQ(first.file, second.file);
    EXPECT_EQ(copies_in(dir.path() / "history"), 1u);
    history.remove(second);
    EXPECT_TRUE(history.entries().empty());
    EXPECT_EQ(copies_in(dir.path() / "history"), 0u);
}

TEST(History, AnUnreadableListStartsEmptyAndStrayCopiesGo) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "history";
    testing::write_bytes(folder / "history.json", "{not json");
    testing::write_bytes(folder / "0123456789abcdef.jpg", "stray");
    testing::write_bytes(folder / "keep-me.txt", "not ours");
    // Constructing the history is enough to clear the stray copy; no other call is made before the
    // folder is listed. The stray is named like a copy, while keep-me.txt is not and has to
    // survive.
    const WallpaperHistory history(folder.string());
    EXPECT_TRUE(history.entries().empty());
    EXPECT_EQ(testing::folder_entries(folder),
              (std::vector<std::string>{"history.json", "keep-me.txt"}));
}

TEST(History, TheCacheNeverTrimsTheHistorysCopiesButCountsThem) {
    testing::TempDir dir;
    const fs::path picture = dir.path() / "p.bmp";
    // The padding takes the file past 4000 bytes, so a single copy already exceeds the cache's
    // bound of 3000.
    testing::write_bytes(
        picture, testing::picture_bytes(testing::PictureKind::jpeg, 1) + std::string(4000, 'x'));
    // The history lives in a subfolder of the cache's own folder, which is how its copies come to
    // count towards the cache's size.
    WallpaperHistory history((dir.path() / "cache" / history_folder_name).string());
    const auto entry = history.add(picture.string(), 1, {}, {}, 1);
    // A bound smaller than the history alone: the cache's own picture goes,
    // the history's copy stays.
    const PictureCache cache((dir.path() / "cache").string(), "fengjing", 3000);
    const std::string name = cache.add(picture.string(), "https://example/1", {"c", "l"});
    EXPECT_TRUE(cache.pictures().empty());
    EXPECT_EQ(read_file(entry.file), read_file(picture));
}

// Each expected string is only the start of a name, since what follows "cache:" is not spelled out
// here.
struct NamesCase {
    const char* what;
    PictureOrigin origin;
    std::vector<std::string> expected;  // besides "picture:<sum>"
};

TEST(RefusedPictures, APictureIsKnownByItsBytesAndItsSourcesName) {
    const NamesCase cases[] = {
        {"Wallhaven",
         {"Wallhaven 8x1v2o", "https://wallhaven.cc/w/8x1v2o", false,
          "https://w.wallhaven.cc/full/8x/wallhaven-8x1v2o.jpg"},
         {"wallhaven:8x1v2o", "cache:"}},
        {"Bing in either size",
         {"某地", "https://www.bing.com/search?q=x", false,
          "https://www.bing.com/th?id=OHR.Lake_ZH-CN123_UHD.jpg"},
         {"bing:OHR.Lake_ZH-CN123", "cache:"}},
        {"a folder's file", {"a.jpg", "/pictures/a.jpg", true}, {"file:42:/pictures/a.jpg"}},
        {"the picture service", {"https://h/img/acg.php", "https://h/img/acg.php"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The 42 shows up only in the local file's name, "file:42:/pictures/a.jpg"; the sum always
        // leads as names[0].
        const auto names = picture_names(c.origin, "00000000000000aa", 42);
        // The count is fatal because names[at + 1] is read below. It also catches extra names: the
        // picture service, with no address of its own, must give the "picture:" name alone.
        ASSERT_EQ(names.size(), c.expected.size() + 1);
        EXPECT_EQ(names[0], "picture:00000000000000aa");
        for (std::size_t at = 0; at < c.expected.size(); ++at) {
            EXPECT_TRUE(names[at + 1].starts_with(c.expected[at])) << names[at + 1];
        }
    }
    // The same day in the other size is the same picture.
    const auto uhd = picture_names({"", "", false, "https://b/th?id=OHR.X_ZH-CN1_UHD.jpg"}, "1", 1);
    const auto hd =
        picture_names({"", "", false, "https://b/th?id=OHR.X_ZH-CN1_1920x1080.jpg"}, "2", 1);
    // The sums "1" and "2" differ, so names[0] cannot link the two. The second name does, because
    // the size ending, _UHD or _1920x1080, is dropped from the id.
    EXPECT_EQ(uhd[1], hd[1]);
}

TEST(RefusedPictures, TheListIsKeptInItsFile) {
    testing::TempDir dir;
    const std::string file = (dir.path() / "settings" / "refused-pictures.json").string();
    {
        // This object is gone before the next one reads the file, so the names must have reached
        // the disk by then.
        RefusedPictures refused(file);
        EXPECT_FALSE(refused.refused({"picture:1", "wallhaven:abc"}));
        refused.refuse({"picture:1", "wallhaven:abc"});
        EXPECT_TRUE(refused.refused({"wallhaven:abc"}));
    }
    const RefusedPictures again(file);
    // The size counts names, not refused pictures: one refuse() with two names gives 2.
    EXPECT_EQ(again.size(), 2u);
    // One known name is enough, so a picture whose bytes changed ("picture:9") is still caught by
    // its source's name.
    EXPECT_TRUE(again.refused({"picture:9", "wallhaven:abc"}));
    EXPECT_FALSE(again.refused({"picture:9"}));
    // A damaged file is an empty list, not a failed start.
    testing::write_bytes(file, "[[[");
    EXPECT_EQ(RefusedPictures(file).size(), 0u);
}

TEST(Favourites, NamesAreDateAndOriginAndSafeForEverySystem) {
    const std::int64_t time = 1'800'000'000;  // a fixed moment; its local date leads
    // The expected date comes from the same local conversion, so the test holds in any time zone.
    const std::string date = local_date_text(time);
    // The extension comes from the argument, so "海边.bmp" ends in .jpg. Each forbidden character
    // becomes one underscore (?" gives two) and a trailing dot is dropped. The caption is cut at
    // 80 bytes, never inside a character: after 79 z's a three-byte "山" does not fit, so 79
    // remain.
    const struct {
        PictureOrigin origin;
        std::string expected;
    } cases[] = {
        {{"Wallhaven 8x1v2o", "https://wallhaven.cc/w/8x1v2o"}, date + " Wallhaven 8x1v2o.jpg"},
        {{"海边.bmp", "/home/u/图/海边.bmp", true}, date + " 海边.jpg"},
        {{"https://h/img/acg.php", "https://h/img/acg.php"}, date + " 图片服务.jpg"},
        {{"a/b:c*d?\"e<f>g|h\\i.", "x"}, date + " a_b_c_d__e_f_g_h_i.jpg"},
        {{std::string(100, 'z'), "x"}, date + " " + std::string(80, 'z') + ".jpg"},
        {{std::string(79, 'z') + "山山", "x"}, date + " " + std::string(79, 'z') + ".jpg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(favourite_name(c.origin, time, "jpg"), c.expected) << c.origin.caption;
    }
}

// A folder of three pictures as category 5, a history and a refused list.
class HistoryCycle : public ::testing::Test {
protected:
    // Each serial gives a picture with bytes of its own, which is how the tests tell them apart on
    // the desktop.
    void SetUp() override {
        for (std::uint32_t serial = 1; serial <= 3; ++serial) {
            testing::write_picture(pictures_.path() / ("p" + std::to_string(serial) + ".bmp"),
                                   serial);
        }
    }
    // Every call opens a new history and a new refused list on the same paths, so a second
    // switcher built from settings() stands for a later start of the program.
    SwitcherSettings settings() {
        SwitcherSettings settings{.path = storage_.path().string(),
                                  .set_wallpaper = recorder_.callback()};
        // Sources are indexed from 0 and categories from 1, so index 4 is the category 5 chosen
        // below.
        settings.sources[4].kind = SourceKind::folder;
        settings.sources[4].folder = pictures_.path().string();
        settings.first_category = 5;
        settings.first_interval_text = "0";
        settings.shortest_cycle = std::chrono::milliseconds(0);  // no test here times a cycle
        settings.history =
            std::make_shared<WallpaperHistory>((cache_.path() / history_folder_name).string());
        settings.refused =
            std::make_shared<RefusedPictures>((settings_.path() / "refused.json").string());
        return settings;
    }
    // Needs at least one recorded call, as back() on an empty list is undefined; the tests run a
    // cycle first.
    std::string on_desktop() const { return recorder_.calls().back().bytes; }

    testing::TempDir pictures_, storage_, cache_, settings_;
    testing::WallpaperRecorder recorder_;
};

TEST_F(HistoryCycle, PreviousGoesBackThroughWhatWasShown) {
    WallpaperSwitcher switcher(settings());
    // Nothing has been shown yet and the history is empty, so there is nothing to go back to.
    EXPECT_THROW(switcher.previous(), NoPictureError);
    std::vector<std::string> shown;
    // Four cycles over three pictures must repeat at least one, and the size of 4 checked below
    // shows that the repeat gets an entry of its own.
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_TRUE(switcher.run_cycle());
        shown.push_back(on_desktop());
    }
    ASSERT_EQ(switcher.history().size(), 4u);
    EXPECT_EQ(switcher.history()[0].category, 5);
    // The screen holds shown[3], so three steps back reach shown[2], shown[1] and shown[0]; a
    // fourth has nowhere to go.
    switcher.previous();
    EXPECT_EQ(on_desktop(), shown[2]);
    EXPECT_EQ(read_file(switcher.filepath()), shown[2]);
    switcher.previous();
    EXPECT_EQ(on_desktop(), shown[1]);
    switcher.previous();
    EXPECT_EQ(on_desktop(), shown[0]);
    // Stepping back adds nothing to the history, and stops at its end.
    EXPECT_THROW(switcher.previous(), NoPictureError);
    EXPECT_EQ(switcher.history().size(), 4u);
    // The origin follows the picture.
    EXPECT_EQ(read_file(switcher.origin().link), shown[0]);

    // A new start finds the same history and goes back from its newest.
    const auto kept = switcher.history();
    WallpaperSwitcher later(settings());
    EXPECT_EQ(later.history(), kept);
    // This switcher has shown nothing yet, so its first step back lands on the newest entry,
    // shown[3], and not on the one before it.
    later.previous();
    EXPECT_EQ(on_desktop(), shown[3]);
}

TEST_F(HistoryCycle, KeepCopiesThePictureOnScreenAndNeverOverwrites) {
    WallpaperSwitcher switcher(settings());
    EXPECT_THROW(switcher.keep(), NoPictureError);
    ASSERT_TRUE(switcher.run_cycle());
    const KeptPicture first = switcher.keep();
    EXPECT_TRUE(first.folder_made);
    EXPECT_EQ(fs::path(first.path).parent_path(), storage_.path() / "收藏");
    EXPECT_EQ(read_file(first.path), on_desktop());
    // Keeping the same picture again leads to the same name, so the second copy takes " (2)"
    // before its extension. folder_made is true only for the call that had to create the folder.
    const KeptPicture second = switcher.keep();
    EXPECT_FALSE(second.folder_made);
    EXPECT_NE(second.path, first.path);
    EXPECT_TRUE(second.path.ends_with(" (2).bmp")) << second.path;
    EXPECT_EQ(read_file(first.path), read_file(second.path));
    EXPECT_EQ(testing::folder_entries(storage_.path() / "收藏").size(), 2u);
}

TEST_F(HistoryCycle, ARefusedPictureNeverComesBackAndTheNextComesAtOnce) {
    std::string refused;
    {
        WallpaperSwitcher switcher(settings());
        ASSERT_TRUE(switcher.run_cycle());
        refused = on_desktop();
        // Counted beforehand to show that refuse() itself sets exactly one new wallpaper, with no
        // further cycle run.
        const std::size_t calls = recorder_.calls().size();
        switcher.refuse();
        EXPECT_EQ(recorder_.calls().size(), calls + 1);
        EXPECT_NE(on_desktop(), refused);
        // Refusing also drops the picture's history entries; otherwise previous() could bring it
        // back.
        for (const auto& entry : switcher.history()) EXPECT_NE(read_file(entry.file), refused);
    }
    // Over many cycles of a later start, only the two others.
    WallpaperSwitcher switcher(settings());
    // Holds picture bytes, so repeats collapse. A size of 2 after 30 changes means both remaining
    // pictures came up and nothing else did.
    std::set<std::string> seen;
    for (int cycle = 0; cycle < 15; ++cycle) {
        ASSERT_TRUE(switcher.run_cycle());
        seen.insert(on_desktop());
        switcher.change_next();
        seen.insert(on_desktop());
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen.contains(refused));

    // With every picture refused the cycle fails and says why.
    switcher.refuse(false);
    // The first refusal took its picture out of the history, so stepping back must land on the
    // other one. Refusing that leaves none of the three. With false, refuse() does not move on to
    // a next picture, which the second call could not find.
    switcher.previous();
    switcher.refuse(false);
    EXPECT_THROW(switcher.change_next(), SourceError);
}

}  // namespace
}  // namespace wallpaper
