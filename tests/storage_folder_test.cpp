/*
 * Checks where pictures get stored: what constructing a WallpaperSwitcher does to its folder, how
 * choose_storage_folder falls back to the Pictures folder, and how checked_storage_folder treats
 * typed text. The tests work on real files under a TempDir and look at the disk afterwards, not
 * only at return values. Wallpaper changes go to a recorder callback, so a test can tell whether
 * one was attempted. In the two table-driven tests the cases share one directory, so earlier rows
 * leave folders that later rows rely on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Puts the same host in all three category slots; tests that never fetch a picture can keep the
// default. Callers declare the recorder before the switcher, so it is destroyed after it.
SwitcherSettings settings_for(const std::string& path, testing::WallpaperRecorder& recorder,
                              const std::string& host = "localhost:1") {
    return {.url_list = make_category_table(host, host, host),
            .path = path,
            .set_wallpaper = recorder.callback()};
}

TEST(StorageFolder, MissingFolderIsCreatedWithItsParents) {
    TempDir dir;
    testing::WallpaperRecorder recorder;
    const fs::path folder = dir.path() / "壁纸" / "nested" / "deeper";
    WallpaperSwitcher switcher(settings_for(folder.string(), recorder));
    // Nothing but the constructor has run yet, so the folder and both missing parents must come
    // from construction itself.
    EXPECT_TRUE(fs::is_directory(folder));
    // The separator is expected to be a plain "/" appended to the configured string, not one
    // chosen by fs::path.
    EXPECT_EQ(switcher.filepath(), folder.string() + "/img.jpg");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(StorageFolder, PresentFolderAndItsContentsAreLeftAlone) {
    TempDir dir;
    testing::WallpaperRecorder recorder;
    const fs::path folder = dir.path() / "壁纸";
    fs::create_directories(folder / "keep");
    testing::write_file((folder / "img.jpg").string(), "old picture");
    testing::write_file((folder / "notes.txt").string(), "mine");

    WallpaperSwitcher switcher(settings_for(folder.string(), recorder));
    // The vector comparison is order-sensitive, so the entries are expected in name order.
    EXPECT_EQ(testing::folder_entries(folder),
              (std::vector<std::string>{"img.jpg", "keep", "notes.txt"}));
    // img.jpg is the name the switcher itself saves under, which makes it the file most at risk
    // from construction.
    EXPECT_EQ(read_file(folder / "img.jpg"), "old picture");
    EXPECT_EQ(read_file(folder / "notes.txt"), "mine");
}

TEST(StorageFolder, FileAtThePathPassesConstructionButEverySaveFails) {
    TempDir dir;
    testing::WallpaperRecorder recorder;
    testing::PictureServer server({});
    const fs::path blocker = dir.path() / "壁纸";
    testing::write_file(blocker.string(), "not a folder");

    WallpaperSwitcher switcher(settings_for(blocker.string(), recorder, server.host()));
    switcher.change_type();  // an http category of the loopback server
    // The same failed save shows up in two ways: change_next throws, while run_cycle returns
    // false.
    EXPECT_THROW(switcher.change_next(), FileError);
    EXPECT_FALSE(switcher.run_cycle());

    EXPECT_EQ(read_file(blocker), "not a folder");
    // A picture that could not be saved must never reach the set_wallpaper callback.
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(testing::folder_entries(dir.path()), std::vector<std::string>{"壁纸"});
}

TEST(StorageFolder, UncreatableFolderFailsConstructionNamingTheFolder) {
    TempDir dir;
    testing::WallpaperRecorder recorder;
    // A regular file as a parent component makes directory creation fail whatever the user's
    // permissions are.
    testing::write_file((dir.path() / "plain-file").string(), "x");
    const std::string folder = (dir.path() / "plain-file" / "壁纸").string();
    try {
        WallpaperSwitcher switcher(settings_for(folder, recorder));
        FAIL() << "construction should have failed";
    } catch (const FileError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(folder), std::string::npos) << message;
        // The system's reason follows the folder's name, and is kept apart
        // for a message in the user's language.
        const std::string reason = error.reason();
        // Checked first because an empty reason would let the suffix check below pass on a bare ":
        // ".
        EXPECT_FALSE(reason.empty());
        EXPECT_TRUE(message.ends_with(": " + reason)) << message;
    }
}

}  // namespace
}  // namespace wallpaper

#include "switcher/settings/storage_folder.h"

namespace wallpaper {
namespace {

// The usual folder where it works; otherwise "壁纸" in the Pictures folder,
// told once (at the start that made it), with where and why.
TEST(StorageFolder, WithoutTheUsualFolderThePicturesFolderIsUsedAndToldOnce) {
    TempDir dir;
    const fs::path pictures = dir.path() / "图片";
    fs::create_directories(pictures);
    // Counts calls to the lambda, to show that the Pictures folder is looked up only when the
    // usual one fails.
    int asked = 0;
    const auto pictures_folder = [&] {
        ++asked;
        return pictures.string();
    };
    struct UsualCase {
        const char* name;
        fs::path usual;
        bool works;
    };
    testing::write_file((dir.path() / "a-file").string(), "x");
    // Order matters: "made" creates D/壁纸 and "there" then finds it present. "under_a_file" is the
    // first to fall back, so it alone expects a notice; the two rows after it find the fallback
    // folder already made.
    const UsualCase cases[] = {
        {"made", dir.path() / "D" / "壁纸", true},
        {"there", dir.path() / "D" / "壁纸", true},
        {"under_a_file", dir.path() / "a-file" / "壁纸", false},
        {"a_file_itself", dir.path() / "a-file", false},
        {"no_such_drive", fs::path("/proc/no-such-drive/壁纸"), false},
    };
    // Lives outside the loop because the notice is due once across all failing cases, whereas
    // asked is reset for each.
    bool told = false;
    for (const UsualCase& c : cases) {
        SCOPED_TRACE(c.name);
        asked = 0;
        const StorageChoice choice = choose_storage_folder(c.usual.string(), pictures_folder);
        if (c.works) {
            EXPECT_EQ(choice.folder, c.usual.string());
            EXPECT_TRUE(choice.notice.empty());
            EXPECT_EQ(asked, 0);
            EXPECT_TRUE(fs::is_empty(c.usual));  // the write check leaves nothing
            continue;
        }
        EXPECT_EQ(choice.folder, (pictures / "壁纸").string());
        EXPECT_TRUE(fs::is_directory(pictures / "壁纸"));
        if (!told) {
            EXPECT_NE(choice.notice.find(c.usual.string()), std::string::npos) << choice.notice;
            EXPECT_NE(choice.notice.find(choice.folder), std::string::npos) << choice.notice;
            told = true;
        } else {
            EXPECT_TRUE(choice.notice.empty()) << choice.notice;  // told once
        }
    }
    // Neither usable: the failure is the caller's to tell.
    EXPECT_THROW(choose_storage_folder((dir.path() / "a-file" / "x").string(),
                                       [&] { return (dir.path() / "a-file").string(); }),
                 FileError);
}

// What "图片保存到" takes: a whole path, without the quotes Explorer's
// "复制为路径" adds, made when missing, where a file can be written.
TEST(StorageFolder, TheFolderTypedIsCheckedMadeAndWrittenTo) {
    TempDir dir;
    testing::write_file((dir.path() / "a-file").string(), "x");
    const std::string made = (dir.path() / "我的 壁纸").string();
    struct Case {
        std::string typed;
        std::string taken;   // empty: refused
        const char* reason;  // a part of the reason when refused
    };
    // The first row creates the folder and the two quoted rows must resolve to that same path:
    // outer spaces and either quote style go, but the space inside the name stays.
    const Case cases[] = {
        {made, made, nullptr},
        {"  \"" + made + "\"  ", made, nullptr},
        {"“" + made + "”", made, nullptr},
        {"壁纸", "", "不是完整路径"},
        {"", "", "值是空的"},
        {(dir.path() / "a-file").string(), "", "无法在这里保存图片"},
        {(dir.path() / "a-file" / "x").string(), "", "无法在这里保存图片"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        if (!c.taken.empty()) {
            EXPECT_EQ(checked_storage_folder(c.typed), c.taken);
            EXPECT_TRUE(fs::is_directory(c.taken));
            EXPECT_TRUE(fs::is_empty(c.taken));  // the write check leaves nothing
            continue;
        }
        try {
            checked_storage_folder(c.typed);
            // Non-fatal, so the remaining rows still run after a wrongly accepted path.
            ADD_FAILURE() << "taken";
        } catch (const SourceValueError& error) {
            // Only refused rows get here; accepted rows hold a null reason, which must not be
            // passed to find.
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace wallpaper
