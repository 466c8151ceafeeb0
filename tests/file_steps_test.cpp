// The file steps the cache and the source checks use, on real files in a
// temporary folder: natively, and in the Windows build under Wine.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "tests/support/temp_dir.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;

// Goes through char8_t because a path made from a plain std::string is read in the system's narrow
// encoding on Windows, where a UTF-8 name such as 壁纸.jpg could come out wrong.
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// The way back: char8_t text copied unit by unit into the plain UTF-8 string that the file steps
// take.
std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Replaces any earlier content. Binary mode keeps Windows from turning line feeds into two bytes,
// so sizes match the text. A failed assertion here is recorded but returns from this helper only;
// the calling test carries on.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << utf8_text(path);
}

// An empty file still gets a stamp, with size 0, and so differs from a folder or a missing file,
// which give no stamp at all.
TEST(FileSteps, StampsAPlainFileAndNothingElse) {
    const testing::TempDir temp;
    const std::string folder = utf8_text(temp.path());
    write_file(temp.path() / "empty.jpg", "");
    write_file(utf8_path(joined_path(folder, "壁纸.jpg")), std::string(70'000, 'x'));
    fs::create_directories(temp.path() / "folder.jpg");

    struct Case {
        const char* name;
        bool stamped;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"empty.jpg", true, 0},
        {"壁纸.jpg", true, 70'000},
        {"folder.jpg", false, 0},
        {"missing.jpg", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stamp = stamp_file(joined_path(folder, c.name));
        ASSERT_EQ(stamp.has_value(), c.stamped);
        if (stamp) {
            EXPECT_EQ(stamp->size, c.size);
        }
    }
}

TEST(FileSteps, AStampChangesWhenTheFileIsWrittenAgain) {
    const testing::TempDir temp;
    const fs::path file = temp.path() / "picture.jpg";
    write_file(file, "first");
    const auto first = stamp_file(utf8_text(file));
    ASSERT_TRUE(first);
    EXPECT_EQ(first, stamp_file(utf8_text(file)));

    write_file(file, "first");
    // The rewrite has the same five bytes and could fall within one tick of the file system's
    // clock, so the time is moved on by an hour. The size stays 5 and only the written time tells
    // the two apart.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
    const auto rewritten = stamp_file(utf8_text(file));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, first->size);
    EXPECT_NE(rewritten->written, first->written);

    write_file(file, "second, longer");
    const auto longer = stamp_file(utf8_text(file));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->size, 14u);
}

TEST(FileSteps, ListsThePlainFilesOfAFolderWithTheirSizes) {
    const testing::TempDir temp;
    write_file(temp.path() / "a.json", "{}");
    write_file(utf8_path(joined_path(utf8_text(temp.path()), "图片.jpg")), std::string(1234, 'p'));
    fs::create_directories(temp.path() / "sub");
    write_file(temp.path() / "sub" / "deeper.jpg", "not listed");

    auto files = files_in(utf8_text(temp.path()));
    // Sorting makes the indexes below independent of the listing's order; the ASCII name comes
    // before the Chinese one, whose UTF-8 bytes are higher.
    std::sort(files.begin(), files.end(),
              [](const FolderFile& a, const FolderFile& b) { return a.name < b.name; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "a.json");
    EXPECT_EQ(files[0].size, 2u);
    EXPECT_EQ(files[1].name, "图片.jpg");
    EXPECT_EQ(files[1].size, 1234u);
    EXPECT_LT(files[1].age, std::chrono::hours(1));
}

TEST(FileSteps, RemovesAFolderTreeWithEverythingInIt) {
    const testing::TempDir temp;
    const fs::path tree = temp.path() / "tree";
    fs::create_directories(tree / "cache" / "suiji");
    write_file(tree / "picture-1.part", "part");
    write_file(tree / "cache" / "suiji" / "0123456789abcdef.jpg", "jpeg");
    write_file(tree / "cache" / "suiji" / "0123456789abcdef.json", "{}");
    // A read-only file matters most on Windows, which ordinarily refuses to delete one until the
    // attribute is cleared; on POSIX systems the folder's permissions decide.
    fs::permissions(tree / "picture-1.part", fs::perms::owner_write, fs::perm_options::remove);
    // A file beside the tree stays.
    write_file(temp.path() / "beside.jpg", "kept");

    remove_folder_tree(utf8_text(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(temp.path() / "beside.jpg"));
    // Gone already: nothing to do, nothing thrown.
    remove_folder_tree(utf8_text(tree));
}

TEST(FileSteps, RemovesALinkInATreeWithoutFollowingIt) {
    const testing::TempDir temp;
    // The link's target lies outside the tree, so a removal that followed the link would take
    // own.jpg with it.
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "own.jpg", "the user's");
    const fs::path tree = temp.path() / "tree";
    fs::create_directories(tree);
#ifdef _WIN32
    // The C++ library makes no links on Windows; the system call does.
    if (!CreateSymbolicLinkW((tree / "link").c_str(), elsewhere.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        GTEST_SKIP() << "no folder links here: error " << GetLastError();
    }
#else
    // The error_code overload reports a file system without links instead of throwing, so the test
    // is skipped rather than failed.
    std::error_code error;
    fs::create_directory_symlink(elsewhere, tree / "link", error);
    if (error) GTEST_SKIP() << "no folder links here: " << error.message();
#endif

    remove_folder_tree(utf8_text(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(elsewhere / "own.jpg"));
}

TEST(FileSteps, TheTemporaryFolderIsAFolderOneMayWriteIn) {
    const std::string folder = temp_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(is_folder(folder)) << folder;
    // The process id keeps test runs going on at the same time from sharing one folder.
    const std::string scratch =
        joined_path(folder, "wallpaper-file-steps-" + std::to_string(this_process_id()));
    create_folders(scratch);
    EXPECT_TRUE(is_folder(scratch));
    // The scratch folder is not held by a TempDir, so this call is also its only clean-up.
    remove_folder_tree(scratch);
    EXPECT_FALSE(path_exists(scratch));
}

}  // namespace
}  // namespace wallpaper
