#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_steps_seam.h"
#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"

// The storage folder misbehaving under a running switcher: removed, made
// read-only, full. Each must leave the previous picture whole (or, with the
// folder gone, nothing), crash nothing, and let the next good cycle recover.
namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

std::string system_reason() { return std::strerror(errno); }

SwitcherSettings settings_in(const fs::path& folder, testing::WallpaperRecorder& recorder,
                             const std::string& host_a, const std::string& host_b) {
    return {.url_list = make_category_table(host_a, host_b, host_a),
            .path = folder.string(),
            .set_wallpaper = recorder.callback(),
            .limits = {.connect_timeout = 2s, .idle_timeout = 2s, .total_timeout = 10s},
            .first_retry_pause = 20ms,
            .max_retry_pause = 100ms};
}

// A mount made by the test and taken away again (lazily, so a file still
// open below it cannot keep it).
class Mount {
public:
    explicit Mount(fs::path point) : point_(std::move(point)) {}
    ~Mount() { umount2(point_.c_str(), MNT_DETACH); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    fs::path point_;
};

// ---- the folder removed ----

TEST(DiskFaults, FolderRemovedDuringAFetchFailsThatCycleOnly) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "壁纸";
    // Big enough that the server spends a while making it, while the part
    // file already exists.
    testing::PictureServer server({.picture_width = 1500, .picture_height = 1500});
    testing::WallpaperRecorder recorder;
    WallpaperSwitcher switcher(settings_in(folder, recorder, server.host(), server.host()));
    switcher.change_type();
    switcher.set_interval_text("0");

    // The removal has to land between the part file's creation and the
    // rename; a slow machine may miss it once.
    const std::string part_name = "img.jpg." + std::to_string(getpid()) + ".next.part";
    std::optional<std::string> failure;
    for (int attempt = 0; attempt < 5 && !failure; ++attempt) {
        fs::create_directories(folder);
        std::atomic<bool> done{false};
        std::thread remover([&] {
            testing::eventually([&] { return done || fs::exists(folder / part_name); }, 10s);
            std::error_code ignored;  // a failure shows as a fetch that succeeds
            if (!done) fs::remove_all(folder, ignored);
        });
        try {
            switcher.change_next();
        } catch (const FileError& error) {
            failure = error.what();
        }
        done = true;
        remover.join();
    }
    ASSERT_TRUE(failure) << "the folder was never removed in the middle of a fetch";
    EXPECT_NE(failure->find(part_name), std::string::npos) << *failure;
    const std::size_t calls = recorder.calls().size();

    // Without the folder every cycle fails and writes nothing anywhere.
    EXPECT_FALSE(switcher.run_cycle());
    EXPECT_THROW(switcher.change_next(), FileError);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(recorder.calls().size(), calls);

    // Once the folder is back, the next cycle saves and applies a picture.
    fs::create_directories(folder);
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(read_file(folder / "img.jpg"), server.last_picture());
    EXPECT_EQ(testing::folder_entries(folder), std::vector<std::string>{"img.jpg"});
    ASSERT_EQ(recorder.calls().size(), calls + 1);
    EXPECT_EQ(recorder.calls().back().bytes, server.last_picture());
}

TEST(DiskFaults, SwitchingThreadOutlivesItsFolderAndCarriesOnWhenItIsBack) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "壁纸";
    testing::PictureServer server({});
    testing::WallpaperRecorder recorder;
    WallpaperSwitcher switcher(settings_in(folder, recorder, server.host(), server.host()));
    switcher.change_type();
    switcher.set_interval_text("0");
    switcher.start();
    ASSERT_TRUE(recorder.wait_for_calls(3, 5s));

    // The switching thread may add a part file while the folder is emptied,
    // as it would under a user deleting it.
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            return !fs::exists(folder);
        },
        5s));
    // Cycles keep failing meanwhile; at most the one in progress still lands.
    std::this_thread::sleep_for(300ms);
    const std::size_t calls_without_folder = recorder.calls().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.calls().size(), calls_without_folder);
    EXPECT_FALSE(fs::exists(folder));

    fs::create_directories(folder);
    ASSERT_TRUE(recorder.wait_for_calls(calls_without_folder + 2, 5s));
    switcher.stop();
    switcher.join();
    EXPECT_FALSE(recorder.calls().back().bytes.empty());
    EXPECT_EQ(read_file(folder / "img.jpg"), recorder.calls().back().bytes);
    EXPECT_EQ(testing::folder_entries(folder), std::vector<std::string>{"img.jpg"});
}

// ---- the image file or its folder read-only ----

// One way of making the picture unreplaceable, and how to undo it. `make`
// returns an empty string on success, else why this system cannot do it.
struct ReadOnlyCase {
    const char* name;
    std::function<std::string(const fs::path& folder, std::optional<Mount>& held)> make;
    std::function<void(const fs::path& folder, std::optional<Mount>& held)> undo;
    bool blocks;  // whether it stops the picture being replaced
};

bool root() { return geteuid() == 0; }

std::string set_immutable(const fs::path& file, bool on) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + file.string() + ": " + system_reason();
    int flags = 0;
    std::string why;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        why = "the file system keeps no file flags: " + system_reason();
    } else {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            why = "cannot set the immutable flag: " + system_reason();
        }
    }
    close(fd);
    return why;
}

const ReadOnlyCase read_only_cases[] = {
    // Mode bits on the file do not guard a name: rename(2) replaces it as
    // long as the folder is writable, so switching carries on. (Windows
    // refuses to replace a read-only file; that is the Wine tests' matter.)
    {"image_file_mode_0444",
     [](const fs::path& folder, std::optional<Mount>&) {
         fs::permissions(folder / "img.jpg", fs::perms(0444));
         return std::string();
     },
     [](const fs::path&, std::optional<Mount>&) {}, false},
    // The immutable flag holds even against root: the name cannot be
    // replaced.
    {"image_file_immutable",
     [](const fs::path& folder, std::optional<Mount>&) {
         return set_immutable(folder / "img.jpg", true);
     },
     [](const fs::path& folder, std::optional<Mount>&) {
         set_immutable(folder / "img.jpg", false);
     },
     true},
    // A read-only folder. Root passes over mode bits, so as root the folder
    // is bound read-only onto itself instead.
    {"folder_read_only",
     [](const fs::path& folder, std::optional<Mount>& held) {
         if (!root()) {
             fs::permissions(folder, fs::perms(0555));
             return std::string();
         }
         if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
             return "cannot bind the folder onto itself: " + system_reason();
         }
         held.emplace(folder);
         if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
             0) {
             return "cannot make the bind mount read-only: " + system_reason();
         }
         return std::string();
     },
     [](const fs::path& folder, std::optional<Mount>& held) {
         if (!root()) fs::permissions(folder, fs::perms(0755));
         held.reset();
     },
     true},
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }

class ReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnly, LeavesThePreviousPictureWholeAndTheNextCycleRecovers) {
    const ReadOnlyCase& c = GetParam();
    testing::TempDir dir;
    const fs::path folder = dir.path() / "壁纸";
    testing::PictureServer server({});
    testing::WallpaperRecorder recorder;
    WallpaperSwitcher switcher(settings_in(folder, recorder, server.host(), server.host()));
    switcher.change_type();
    switcher.set_interval_text("0");
    ASSERT_TRUE(switcher.run_cycle());
    const std::string previous = read_file(folder / "img.jpg");
    ASSERT_FALSE(previous.empty());

    std::optional<Mount> held;
    const std::string why_not = c.make(folder, held);
    if (!why_not.empty()) {
        c.undo(folder, held);
        GTEST_SKIP() << c.name << ": " << why_not;
    }
    const bool cycle = switcher.run_cycle();
    const std::string after = read_file(folder / "img.jpg");
    const auto entries = testing::folder_entries(folder);
    c.undo(folder, held);

    if (c.blocks) {
        EXPECT_FALSE(cycle);
        EXPECT_EQ(after, previous);
        EXPECT_EQ(recorder.calls().size(), 1u);
    } else {
        EXPECT_TRUE(cycle);
        EXPECT_EQ(after, server.last_picture());
        EXPECT_NE(after, previous);
    }
    // No part file left behind either way.
    EXPECT_EQ(entries, std::vector<std::string>{"img.jpg"});

    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(read_file(folder / "img.jpg"), server.last_picture());
    EXPECT_EQ(recorder.calls().back().bytes, server.last_picture());
    EXPECT_EQ(testing::folder_entries(folder), std::vector<std::string>{"img.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadOnly, ::testing::ValuesIn(read_only_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a full disk ----

// Fills the file system holding `file` (until the write is refused).
void fill(const fs::path& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << system_reason();
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
}

TEST(DiskFaults, FullDiskLeavesThePreviousPictureWholeUntilThereIsRoomAgain) {
    if (!root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    testing::TempDir dir;
    const fs::path folder = dir.path() / "壁纸";
    fs::create_directories(folder);
    // 256 KiB: room for the small pictures (about 30 KB), not for the big one.
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << system_reason();
    }
    const Mount mounted(folder);
    testing::PictureServer small({.picture_width = 100, .picture_height = 100});
    testing::PictureServer big({.picture_width = 300, .picture_height = 300});
    testing::WallpaperRecorder recorder;
    // Categories 1, 3 and 4 come from the small server, 2 from the big one.
    WallpaperSwitcher switcher(settings_in(folder, recorder, small.host(), big.host()));
    switcher.set_interval_text("0");

    switcher.change_type();  // 1: small
    ASSERT_TRUE(switcher.run_cycle());
    const std::string previous = small.last_picture();
    ASSERT_EQ(read_file(folder / "img.jpg"), previous);

    // A picture larger than the free space: the write fails part way.
    switcher.change_type();  // 2: big
    try {
        switcher.change_next();
        FAIL() << "a 270 KB picture fitted on a 256 KiB disk";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find(std::strerror(ENOSPC)), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(read_file(folder / "img.jpg"), previous);
    EXPECT_EQ(testing::folder_entries(folder), std::vector<std::string>{"img.jpg"});

    // No room at all: even a small picture fails.
    switcher.change_type();  // 3: small
    ASSERT_NO_FATAL_FAILURE(fill(folder / "filler"));
    EXPECT_FALSE(switcher.run_cycle());
    EXPECT_EQ(read_file(folder / "img.jpg"), previous);
    EXPECT_EQ(testing::folder_entries(folder), (std::vector<std::string>{"filler", "img.jpg"}));
    EXPECT_EQ(recorder.calls().size(), 1u);

    // Room again: the next cycle goes through.
    fs::remove(folder / "filler");
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(read_file(folder / "img.jpg"), small.last_picture());
    EXPECT_NE(small.last_picture(), previous);
    EXPECT_EQ(recorder.calls().back().bytes, small.last_picture());
    EXPECT_EQ(testing::folder_entries(folder), std::vector<std::string>{"img.jpg"});
}

}  // namespace
}  // namespace wallpaper

namespace wallpaper {
namespace {

// The folder's own write to the disk fails after the picture was moved into
// place: the picture is there, whole, so the cycle goes on to the desktop.
TEST(DiskFaults, AFolderSyncFailureAfterTheMoveIsNoFailedCycle) {
    testing::TempDir dir;
    testing::PictureServer server({});
    testing::WallpaperRecorder recorder;
    struct FailingFolderSync {
        FailingFolderSync() {
            file_steps_seam::sync_folder = [](int) {
                errno = EIO;
                return -1;
            };
        }
        ~FailingFolderSync() { file_steps_seam::sync_folder = ::fsync; }
    } failing;
    WallpaperSwitcher switcher(settings_in(dir.path(), recorder, server.host(), server.host()));
    switcher.change_type();  // 影视: HTTP, as the server speaks
    switcher.set_interval_text("0");
    EXPECT_TRUE(switcher.run_cycle());
    ASSERT_EQ(recorder.calls().size(), 1u);
    EXPECT_EQ(read_file(switcher.filepath()), server.last_picture());
}

}  // namespace
}  // namespace wallpaper
