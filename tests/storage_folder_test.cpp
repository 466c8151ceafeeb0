#include <gtest/gtest.h>

#include <filesystem>

#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/wallpaper_switcher.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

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
    EXPECT_TRUE(fs::is_directory(folder));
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
    EXPECT_EQ(testing::folder_entries(folder),
              (std::vector<std::string>{"img.jpg", "keep", "notes.txt"}));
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
    EXPECT_THROW(switcher.change_next(), FileError);
    EXPECT_FALSE(switcher.run_cycle());

    EXPECT_EQ(read_file(blocker), "not a folder");
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(testing::folder_entries(dir.path()), std::vector<std::string>{"壁纸"});
}

TEST(StorageFolder, UncreatableFolderFailsConstructionNamingTheFolder) {
    TempDir dir;
    testing::WallpaperRecorder recorder;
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
        EXPECT_FALSE(reason.empty());
        EXPECT_TRUE(message.ends_with(": " + reason)) << message;
    }
}

}  // namespace
}  // namespace wallpaper
