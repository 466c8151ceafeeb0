#include "switcher/sources/picture_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/picture_server.h"
#include "support/test_picture.h"
#include "support/test_support.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

class Cache : public ::testing::Test {
protected:
    // A picture of `bytes` bytes (at least a BMP header), distinct per serial.
    std::string picture_file(std::size_t bytes, std::uint32_t serial) {
        std::string picture = testing::make_bmp(4, 4, 7, serial);
        picture.resize(std::max(bytes, picture.size()), 'x');
        const fs::path path = source_.path() / ("picture-" + std::to_string(serial));
        testing::write_file(path.string(), picture);
        return path.string();
    }

    testing::TempDir cache_;
    testing::TempDir source_;
};

TEST_F(Cache, KeepsACopyWithItsOriginAndNoTemporaryFile) {
    const PictureCache cache(cache_.str(), "fengjing");
    const std::string picture = picture_file(100, 1);
    const PictureOrigin origin{"某地的风景 (© 摄影师)", "https://www.bing.com/search?q=x", false};
    const std::string name =
        cache.add(picture, "https://cn.bing.com/th?id=A_1920x1080.jpg", origin);

    const auto pictures = cache.pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].name, name);
    EXPECT_EQ(pictures[0].origin, origin);
    EXPECT_EQ(read_file(pictures[0].path), read_file(picture));
    EXPECT_EQ(fs::path(pictures[0].path).parent_path(), cache_.path() / "fengjing");
    EXPECT_EQ(fs::path(pictures[0].path).extension(), ".bmp");
    EXPECT_EQ(testing::folder_entries(cache_.path() / "fengjing"),
              (std::vector<std::string>{name + ".bmp", name + ".json"}));

    // The same address again replaces the copy; another address is another.
    const std::string newer = picture_file(100, 2);
    EXPECT_EQ(cache.add(newer, "https://cn.bing.com/th?id=A_1920x1080.jpg", origin), name);
    EXPECT_NE(cache.add(newer, "https://cn.bing.com/th?id=B_1920x1080.jpg", origin), name);
    ASSERT_EQ(cache.pictures().size(), 2u);
    EXPECT_EQ(read_file(cache.pictures()[0].path), read_file(newer));
    // Other categories have folders of their own.
    EXPECT_TRUE(PictureCache(cache_.str(), "yingshi").pictures().empty());
}

TEST_F(Cache, EvictsTheOldestPicturesOfAllCategoriesPastTheCap) {
    constexpr std::uint64_t cap = 10'000;
    const PictureCache yingshi(cache_.str(), "yingshi", cap);
    const PictureCache fengjing(cache_.str(), "fengjing", cap);
    // 3 000 bytes each with its origin: three fit, a fourth does not.
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const PictureCache& cache = i == 1 ? fengjing : yingshi;
        names.push_back(
            cache.add(picture_file(3'000, i), "https://x/" + std::to_string(i), {"c", "", false}));
        // Ages a second apart, whatever the file system's time resolution.
        for (const auto& picture : cache.pictures()) {
            if (picture.name != names.back()) continue;
            fs::last_write_time(picture.path, fs::file_time_type::clock::now() - 1h + i * 1s);
        }
    }
    ASSERT_EQ(yingshi.pictures().size() + fengjing.pictures().size(), 3u);

    names.push_back(fengjing.add(picture_file(3'000, 3), "https://x/3", {"c", "", false}));
    // The oldest (the first of yingshi) went, with its origin file.
    ASSERT_EQ(yingshi.pictures().size(), 1u);
    EXPECT_EQ(yingshi.pictures()[0].name, names[2]);
    ASSERT_EQ(fengjing.pictures().size(), 2u);
    EXPECT_EQ(fengjing.pictures()[0].name, names[1]);
    EXPECT_EQ(fengjing.pictures()[1].name, names[3]);
    EXPECT_EQ(testing::folder_entries(cache_.path() / "yingshi").size(), 2u);

    // A picture larger than the rest together pushes out all the older ones.
    yingshi.add(picture_file(9'000, 4), "https://x/4", {"c", "", false});
    EXPECT_EQ(yingshi.pictures().size(), 1u);
    EXPECT_TRUE(fengjing.pictures().empty());
}

// The order is the cache's own count, not the files' times: an entry written
// while the clock was a year ahead is still the oldest, and goes first.
TEST_F(Cache, AnEntryDatedInTheFutureIsStillTheOldest) {
    constexpr std::uint64_t cap = 10'000;
    const PictureCache cache(cache_.str(), "yingshi", cap);
    const std::string ahead = cache.add(picture_file(3'000, 0), "https://x/0", {"c", "", false});
    for (const auto& entry : fs::directory_iterator(cache_.path() / "yingshi")) {
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + 24h * 365);
    }
    std::vector<std::string> names;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        names.push_back(
            cache.add(picture_file(3'000, i), "https://x/" + std::to_string(i), {"c", "", false}));
    }
    std::vector<std::string> kept;
    for (const auto& picture : cache.pictures()) kept.push_back(picture.name);
    EXPECT_EQ(kept, names);  // the newest kept, in the order they came
}

TEST_F(Cache, BrokenEntriesAreSkippedAndLeftoversSwept) {
    const PictureCache cache(cache_.str(), "erciyuan", 1'000'000);
    const std::string good = cache.add(picture_file(100, 1), "https://x/good", {"好", "", false});
    const std::string no_origin = cache.add(picture_file(100, 2), "https://x/a", {"a", "", false});
    const std::string no_picture = cache.add(picture_file(100, 3), "https://x/b", {"b", "", false});
    const std::string broken = cache.add(picture_file(100, 4), "https://x/c", {"c", "", false});
    const std::string escaping = cache.add(picture_file(100, 5), "https://x/d", {"d", "", false});
    const fs::path folder = cache_.path() / "erciyuan";
    fs::remove(folder / (no_origin + ".json"));
    fs::remove(folder / (no_picture + ".bmp"));
    testing::write_file((folder / (broken + ".json")).string(), "{\"picture\": \"" + broken);
    // An origin file may not point outside its own entry.
    testing::write_file((folder / (escaping + ".json")).string(),
                        R"({"picture": "../fengjing/x.bmp", "caption": "", "link": ""})");
    // A copy cut short by a crash long ago, and one being written now.
    const fs::path stale = folder / (good + ".123-1.tmp");
    const fs::path fresh = folder / (good + ".123-2.tmp");
    testing::write_file(stale.string(), "half");
    testing::write_file(fresh.string(), "half");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 11min);

    const auto pictures = cache.pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].name, good);
    EXPECT_EQ(pictures[0].origin.caption, "好");

    cache.trim();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    cache.remove(good);
    EXPECT_TRUE(cache.pictures().empty());
    EXPECT_FALSE(fs::exists(folder / (good + ".bmp")));
}

TEST_F(Cache, WithoutAFolderNothingIsKept) {
    const PictureCache cache("", "yingshi");
    EXPECT_THROW(cache.add(picture_file(100, 1), "https://x/1", {}), FileError);
    EXPECT_TRUE(cache.pictures().empty());
}

}  // namespace
}  // namespace wallpaper
