#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/picture_server.h"
#include "support/test_picture.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"

extern char** environ;

// Two copies of the program on one folder, as when the user starts it again
// after closing the window; and the start-up sweep of part files that copies
// ended from outside leave behind.
namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The id of a process that has just ended.
std::uint32_t ended_process_id() {
    const pid_t pid = spawn({"/bin/true"});
    wait_exit_code(pid);
    return static_cast<std::uint32_t>(pid);
}

void write_aged(const fs::path& path, std::chrono::minutes age) {
    testing::write_file(path.string(), "part");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Under the sanitizers, making and checking each picture takes tens of
// milliseconds, so CI runs fewer cycles there.
int two_copies_cycles() {
    const char* text = std::getenv("WALLPAPER_TWO_COPIES_CYCLES");
    return text ? std::max(1, std::atoi(text)) : testing::built_with_sanitizer ? 50 : 200;
}

TEST(TwoCopies, ShareOneFolderAndNeverApplyATornPicture) {
    // Pictures large enough (about 230 kB) that writing one takes a while, so
    // the copies' cycles overlap in every phase.
    testing::PictureServer server({.picture_width = 280, .picture_height = 280});
    testing::TempDir dir;
    const fs::path folder = dir.path() / "壁纸";
    const std::string cycles = std::to_string(two_copies_cycles());
    const pid_t first = spawn({SWITCHING_COPY_PROGRAM, server.host(), folder.string(), cycles});
    const pid_t second = spawn({SWITCHING_COPY_PROGRAM, server.host(), folder.string(), cycles});
    // The copies print what they saw; a torn picture makes one exit with 1.
    EXPECT_EQ(wait_exit_code(first), 0);
    EXPECT_EQ(wait_exit_code(second), 0);

    EXPECT_EQ(testing::folder_entries(folder), std::vector<std::string>{"img.jpg"});
    EXPECT_TRUE(testing::is_served_picture(read_file(folder / "img.jpg"), "/api/yingshi/img.php"));
    EXPECT_GE(server.pictures_served(), static_cast<std::size_t>(two_copies_cycles()));
}

// What the start-up sweep does with each name beside the image file.
TEST(PartFileSweep, RemovesWhatNoRunningCopyIsWriting) {
    testing::TempDir dir;
    const fs::path folder = dir.path();
    const std::string self = std::to_string(getpid());
    const std::string ended = std::to_string(ended_process_id());
    // The process that started this test runs as long as the test does.
    const std::string living = std::to_string(getppid());

    struct Case {
        std::string name;
        std::chrono::minutes age;
        bool kept;
    };
    const Case cases[] = {
        {"img.jpg." + ended + ".cycle.part", 0min, false},     // its copy ended
        {"img.jpg." + ended + ".next.part", 0min, false},      //
        {"img.jpg." + self + ".cycle.part", 0min, false},      // an earlier process had this id
        {"img.jpg." + living + ".cycle.part", 0min, true},     // a running copy writes it
        {"img.jpg." + living + ".next.part", 1min, true},      //
        {"img.jpg." + ended + "-2.cycle.part", 0min, false},   // a source's second picture
        {"img.jpg." + living + "-2.next.part", 0min, true},    //
        {"img.jpg." + ended + "-02.cycle.part", 30min, true},  // not a name the program makes
        {"img.jpg." + ended + "-.cycle.part", 30min, true},    //
        {"img.jpg." + living + ".next.part.x", 30min, true},   // not a part file
        {"img.jpg." + living + ".cycle.part", 11min, false},   // id reused: no fetch is this old
        {"img.jpg.cycle.part", 0min, true},                  // an earlier version's, maybe running
        {"img.jpg.next.part", 11min, false},                 // an earlier version's, long dead
        {"img.jpg.0" + ended + ".cycle.part", 30min, true},  // not a name the program makes
        {"img.jpg.x" + ended + ".cycle.part", 30min, true},
        {"img.jpg..cycle.part", 30min, true},
        {"other.jpg." + ended + ".cycle.part", 30min, true},
        {"notes.txt", 30min, true},
    };
    // Each case in a folder of its own, so that two names for one path
    // (living's cycle part, fresh and old) do not meet.
    for (const Case& c : cases) {
        const fs::path case_folder = folder / std::to_string(&c - cases);
        fs::create_directories(case_folder);
        testing::write_file((case_folder / "img.jpg").string(), "picture");
        write_aged(case_folder / c.name, c.age);
        WallpaperSwitcher switcher(
            {.path = case_folder.string(), .set_wallpaper = [](const std::string&) {}});
        EXPECT_EQ(fs::exists(case_folder / c.name), c.kept)
            << c.name << ", " << c.age.count() << " minutes old";
        EXPECT_EQ(read_file(case_folder / "img.jpg"), "picture") << c.name;
    }
}

TEST(PartFileSweep, LeavesFoldersAndLinksAlone) {
    testing::TempDir dir;
    const std::string ended = std::to_string(ended_process_id());
    fs::create_directories(dir.path() / ("img.jpg." + ended + ".cycle.part"));
    testing::write_file((dir.path() / "target").string(), "keep");
    fs::create_symlink(dir.path() / "target", dir.path() / ("img.jpg." + ended + ".next.part"));
    WallpaperSwitcher switcher({.path = dir.str(), .set_wallpaper = [](const std::string&) {}});
    EXPECT_TRUE(fs::is_directory(dir.path() / ("img.jpg." + ended + ".cycle.part")));
    EXPECT_TRUE(fs::is_symlink(dir.path() / ("img.jpg." + ended + ".next.part")));
    EXPECT_EQ(read_file(dir.path() / "target"), "keep");
}

}  // namespace
}  // namespace wallpaper
