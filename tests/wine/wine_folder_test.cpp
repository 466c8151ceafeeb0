// The folder source on Windows, under Wine: what a folder walk skips by the
// file attributes, Chinese names on drive D:, and a cycle that takes from the
// folder to the real wallpaper call.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "platform/folder_walk.h"
#include "platform/system_info.h"
#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/sources/folder_source.h"
#include "tests/support/picture_files.h"
#include "tests/wine/wine_test_support.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

const std::string folder = "D:\\图片\\风景";
const fs::path folder_path = fs::path(to_utf16(folder));

void set_attributes(const fs::path& path, DWORD attributes) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes)) << system_error_text(GetLastError());
}

std::wstring desktop_wallpaper() {
    wchar_t path[MAX_PATH + 1] = {};
    if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, path, 0)) return {};
    return path;
}

class WineFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ignored;
        fs::remove_all(folder_path, ignored);
        testing::write_picture(folder_path / L"晴天.bmp", 1);
        testing::write_picture(folder_path / L"子" / L"云.png", 2, testing::PictureKind::png);
        testing::write_picture(folder_path / L"隐藏.bmp", 3);
        testing::write_picture(folder_path / L"系统.bmp", 4);
        testing::write_picture(folder_path / L"藏" / L"里面.bmp", 5);
        set_attributes(folder_path / L"隐藏.bmp", FILE_ATTRIBUTE_HIDDEN);
        set_attributes(folder_path / L"系统.bmp", FILE_ATTRIBUTE_SYSTEM);
        set_attributes(folder_path / L"藏", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    }
    void TearDown() override {
        for (const wchar_t* name : {L"隐藏.bmp", L"系统.bmp", L"藏"}) {
            SetFileAttributesW((folder_path / name).c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        std::error_code ignored;
        fs::remove_all(folder_path, ignored);
    }

    const std::set<std::string> visible_ = {folder + "\\晴天.bmp", folder + "\\子\\云.png"};
};

TEST_F(WineFolder, HiddenAndSystemEntriesAreLeftOut) {
    const FolderListing listing = walk_folder(folder);
    std::set<std::string> files;
    for (const auto& file : listing.files) files.insert(listing.path_of(file));
    EXPECT_EQ(files, visible_);
    ASSERT_EQ(listing.folders.size(), 2u);  // the hidden folder is not read either
    EXPECT_EQ(listing.folders[0].path, folder);
    EXPECT_EQ(count_folder_pictures(folder), 2u);
}

// "测试" of a folder cancelled (the dialog closed, a new round): the
// system's walk gives up at the flag, and the same walk without it counts.
TEST_F(WineFolder, ACancelledWalkGivesUp) {
    const std::atomic<bool> cancelled{true};
    EXPECT_THROW(walk_folder(folder, &cancelled), WalkCancelled);
    EXPECT_THROW(count_folder_pictures(folder, &cancelled), WalkCancelled);
    const std::atomic<bool> going_on{false};
    EXPECT_EQ(count_folder_pictures(folder, &going_on), 2u);
}

TEST_F(WineFolder, AFileAddedChangesItsFoldersStamp) {
    const FolderListing listing = walk_folder(folder);
    EXPECT_TRUE(folders_unchanged(listing.folders));
    testing::write_picture(folder_path / L"子" / L"雨.gif", 6, testing::PictureKind::gif);
    EXPECT_FALSE(folders_unchanged(listing.folders));
}

TEST_F(WineFolder, MissingFolderIsNamed) {
    try {
        count_folder_pictures("D:\\图片\\没有");
        ADD_FAILURE() << "a missing folder was counted";
    } catch (const SourceError& error) {
        EXPECT_EQ(std::string(error.what()), "找不到文件夹“D:\\图片\\没有”");
    }
}

TEST_F(WineFolder, ACycleTakesFromTheFolderToTheDesktop) {
    SwitcherSettings settings;
    settings.sources[4].kind = SourceKind::folder;
    settings.sources[4].folder = folder + "\\";
    WallpaperSwitcher switcher(std::move(settings));
    switcher.set_interval_text("0");
    std::set<std::string> seen;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(switcher.run_cycle());
        const PictureOrigin origin = switcher.origin();
        EXPECT_TRUE(origin.is_file);
        EXPECT_EQ(read_file(fs::path(to_utf16(origin.link))), read_file(L"D:\\壁纸\\img.jpg"));
        seen.insert(origin.link);
    }
    EXPECT_EQ(seen, visible_);
    EXPECT_EQ(to_utf8(desktop_wallpaper()), switcher.filepath());
}

TEST(WineSystem, CacheFolderAndScreen) {
    const std::string cache = user_cache_folder();
    EXPECT_EQ(cache, testing::env("LOCALAPPDATA") + "\\WallpaperSwitcher");
    const ScreenSize screen = primary_screen_size();
    EXPECT_GT(screen.width, 0);
    EXPECT_GT(screen.height, 0);
}

}  // namespace
}  // namespace wallpaper

#include "switcher/settings/storage_folder.h"
#include "window/pictures_folder.h"

namespace wallpaper {
namespace {

// A drive that this prefix does not have (as many PCs have no D:): the
// pictures go to "壁纸" in the user's Pictures folder, told once.
TEST(WineStorage, WithoutTheDriveThePicturesFolderIsUsed) {
    const std::string usual = "Y:\\壁纸";
    ASSERT_EQ(GetDriveTypeW(L"Y:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    const std::string pictures = user_pictures_folder();
    const fs::path expected = fs::path(to_utf16(pictures)) / L"壁纸";
    std::error_code ignored;
    fs::remove_all(expected, ignored);

    const StorageChoice first = choose_storage_folder(usual, user_pictures_folder);
    EXPECT_EQ(fs::path(to_utf16(first.folder)), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_NE(first.notice.find(usual), std::string::npos) << first.notice;
    EXPECT_NE(first.notice.find(first.folder), std::string::npos) << first.notice;

    const StorageChoice again = choose_storage_folder(usual, user_pictures_folder);
    EXPECT_EQ(again.folder, first.folder);
    EXPECT_TRUE(again.notice.empty()) << again.notice;  // told once

    // D: of this run works: it stays the folder.
    EXPECT_EQ(choose_storage_folder("D:\\壁纸", user_pictures_folder).folder, "D:\\壁纸");
    fs::remove_all(expected, ignored);
}

}  // namespace
}  // namespace wallpaper
