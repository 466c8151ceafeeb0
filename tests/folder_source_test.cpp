// The folder source against real folders: what it picks, what it skips, and
// how it notices changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/folder_walk.h"
#include "support/picture_files.h"
#include "support/test_support.h"
#include "switcher/sources/folder_source.h"
#include "switcher/sources/picture_fetcher.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using testing::PictureKind;
using testing::read_file;
using testing::write_bytes;
using testing::write_picture;

// The switcher's fetcher into a scratch folder, counting the files it was
// asked to copy.
class CountingFetcher final : public PictureFetcher {
public:
    explicit CountingFetcher(const fs::path& out)
        : real_([out](unsigned serial) { return (out / ("p" + std::to_string(serial))).string(); },
                HttpLimits{}, quitting_) {}

    PartFile download(const std::string& url) override { return real_.download(url); }
    PartFile copy_file(const std::string& path) override {
        {
            std::lock_guard lock(mutex_);
            ++copies_[path];
        }
        return real_.copy_file(path);
    }
    std::string get_text(const std::string& url) override { return real_.get_text(url); }

    int copies(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = copies_.find(path);
        return found == copies_.end() ? 0 : found->second;
    }
    void quit() { quitting_ = true; }

private:
    std::atomic<bool> quitting_{false};
    PartFileFetcher real_;
    mutable std::mutex mutex_;
    std::map<std::string, int> copies_;
};

std::unique_ptr<PictureSource> folder_source(const std::string& folder) {
    CategorySource source;
    source.kind = SourceKind::folder;
    source.folder = folder;
    return make_folder_source(category(5), source, {});
}

// The message of the SourceError a take throws; empty when it gives a picture.
std::string take_failure(PictureSource& source, PictureFetcher& fetcher) {
    try {
        source.take(fetcher, false);
    } catch (const SourceError& error) {
        return error.what();
    }
    return {};
}

class FolderSource : public ::testing::Test {
protected:
    // Takes one picture; checks that the part file holds the picked file's
    // bytes and that the origin names it. Returns the file's path.
    std::string take() {
        Picture picture = source_->take(fetcher_, false);
        EXPECT_TRUE(picture.origin.is_file);
        EXPECT_EQ(picture.origin.caption, fs::path(picture.origin.link).filename().string());
        EXPECT_EQ(read_file(picture.part.path()), read_file(picture.origin.link));
        return picture.origin.link;
    }
    std::string file(const std::string& relative) const {
        return (dir_.path() / relative).string();
    }

    testing::TempDir dir_;
    testing::TempDir out_;
    CountingFetcher fetcher_{out_.path()};
    std::unique_ptr<PictureSource> source_ = folder_source(dir_.str());
};

TEST_F(FolderSource, PicksAtRandomNeverTheSameTwiceInARowAndReachesEveryPicture) {
    const PictureKind kinds[] = {PictureKind::jpeg, PictureKind::png, PictureKind::bmp,
                                 PictureKind::gif};
    std::set<std::string> all;
    for (std::uint32_t i = 0; i < 6; ++i) {
        const std::string name = "图片 " + std::to_string(i) + ".pic";
        write_picture(dir_.path() / name, i, kinds[i % 4]);
        all.insert(file(name));
    }
    std::map<std::string, int> seen;
    std::string last;
    for (int i = 0; i < 240; ++i) {
        const std::string path = take();
        ASSERT_NE(path, last) << "take " << i;
        last = path;
        ++seen[path];
    }
    ASSERT_EQ(seen.size(), all.size());
    for (const auto& [path, times] : seen) {
        EXPECT_TRUE(all.contains(path)) << path;
        // 240 takes over 6 files: about 40 each (deviation about 6); far from
        // that is no random pick.
        EXPECT_GT(times, 15) << path;
        EXPECT_LT(times, 70) << path;
    }
}

TEST_F(FolderSource, OnePictureIsTakenEveryTime) {
    write_picture(dir_.path() / "only.bmp", 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(take(), file("only.bmp"));
}

TEST_F(FolderSource, TakesVisiblePicturesBySubfolderAndContentOnly) {
    struct Entry {
        const char* path;
        const char* bytes;  // nullptr: a picture
        bool taken;
    };
    const Entry entries[] = {
        {"a.jpg", nullptr, true},
        {"sub/b.png", nullptr, true},
        {"sub/deeper/still/c.gif", nullptr, true},
        {"picture without a name.dat", nullptr, true},  // known by content
        {".hidden.jpg", nullptr, false},
        {".hidden folder/d.jpg", nullptr, false},
        {"sub/.e.bmp", nullptr, false},
        {"notes.txt", "holiday notes", false},
        {"fake.jpg", "<html>not a picture</html>", false},
        {"empty.jpg", "", false},
        {"downloading.jpg.part", nullptr, false},  // being written
    };
    std::set<std::string> expected;
    std::uint32_t serial = 0;
    for (const Entry& entry : entries) {
        if (entry.bytes) {
            write_bytes(dir_.path() / entry.path, entry.bytes);
        } else {
            write_picture(dir_.path() / entry.path, ++serial);
        }
        if (entry.taken) expected.insert(file(entry.path));
    }
    std::set<std::string> seen;
    std::string last;
    for (int i = 0; i < 60; ++i) {
        const std::string path = take();
        // Files passed over as no pictures do not count as shown.
        EXPECT_NE(path, last) << "take " << i;
        last = path;
        seen.insert(path);
    }
    EXPECT_EQ(seen, expected);
    for (const Entry& entry : entries) {
        // A file that is no picture is opened at most once: then it is off the list.
        if (entry.bytes) {
            EXPECT_LE(fetcher_.copies(file(entry.path)), 1) << entry.path;
        } else if (!entry.taken) {
            // Hidden files are never even opened.
            EXPECT_EQ(fetcher_.copies(file(entry.path)), 0) << entry.path;
        }
    }
}

TEST_F(FolderSource, APictureAddedWhileRunningIsSeenAtTheNextTake) {
    struct Case {
        const char* name;
        const char* added;
    };
    const Case cases[] = {
        {"beside the first", "second.bmp"},
        {"in a subfolder read before", "old/second.bmp"},
        {"in a new subfolder", "new/deeper/second.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        write_picture(dir.path() / "first.bmp", 1);
        fs::create_directories(dir.path() / "old");
        const auto source = folder_source(dir.str());
        EXPECT_EQ(source->take(fetcher_, false).origin.link, (dir.path() / "first.bmp").string());
        write_picture(dir.path() / c.added, 2);
        // Two pictures now, and the first was shown last: only the new one may come.
        EXPECT_EQ(source->take(fetcher_, false).origin.link, (dir.path() / c.added).string());
    }
}

TEST_F(FolderSource, APictureThatVanishedIsPassedOverWithoutAFailedTake) {
    testing::TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> remove;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& picture) { fs::remove(picture); }},
        // The folder's own entries are unchanged: only the pick finds out.
        {"its link's target deleted",
         [&](const fs::path&) { fs::remove(elsewhere.path() / "target.bmp"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        write_picture(dir.path() / "stays.bmp", 1);
        write_picture(elsewhere.path() / "target.bmp", 2);
        fs::create_symlink(elsewhere.path() / "target.bmp", dir.path() / "goes.bmp");
        const auto source = folder_source(dir.str());
        std::set<std::string> seen;
        for (int i = 0; i < 20; ++i) seen.insert(source->take(fetcher_, false).origin.link);
        ASSERT_EQ(seen.size(), 2u);

        c.remove(dir.path() / "goes.bmp");
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(source->take(fetcher_, false).origin.link,
                      (dir.path() / "stays.bmp").string());
        }
        fs::remove(dir.path() / "stays.bmp");
        EXPECT_NE(take_failure(*source, fetcher_).find("里没有图片"), std::string::npos);
    }
}

TEST_F(FolderSource, AFolderWithoutPicturesFailsNamingIt) {
    testing::TempDir dir;
    const fs::path root = dir.path();
    const std::string file_path = (root / "a file").string();
    write_bytes(file_path, "text");
    fs::create_directories(root / "empty");
    write_bytes(root / "no pictures" / "notes.txt", "notes");
    write_picture(root / "no pictures" / ".hidden.bmp", 1);
    fs::create_directories(root / "locked");
    write_picture(root / "locked" / "a.bmp", 1);
    ::chmod((root / "locked").c_str(), 0);
    struct Case {
        std::string folder;
        std::string reason;
    };
    std::vector<Case> cases = {
        {(root / "missing").string(), "找不到文件夹“" + (root / "missing").string() + "”"},
        {(root / "empty").string(), "文件夹“" + (root / "empty").string() + "”里没有图片"},
        {(root / "no pictures").string(),
         "文件夹“" + (root / "no pictures").string() + "”里没有图片"},
        {file_path, "“" + file_path + "”不是文件夹"},
    };
    // Root reads any folder whatever its mode.
    if (::geteuid() != 0) {
        cases.push_back({(root / "locked").string(),
                         "无法读取文件夹“" + (root / "locked").string() + "”：Permission denied"});
    }
    for (const Case& c : cases) {
        const auto source = folder_source(c.folder);
        const std::string failure = take_failure(*source, fetcher_);
        EXPECT_TRUE(failure.starts_with(c.reason)) << failure;
        // The same at the next take: nothing was kept from the failed one.
        EXPECT_EQ(take_failure(*source, fetcher_), failure);
        try {
            count_folder_pictures(c.folder);
            ADD_FAILURE() << c.folder << " counted";
        } catch (const SourceError& error) {
            EXPECT_EQ(error.what(), failure);
        }
    }
    ::chmod((root / "locked").c_str(), 0700);
}

TEST_F(FolderSource, AFolderThatComesBackIsReadAgain) {
    const fs::path folder = dir_.path() / "share";
    const auto source = folder_source(folder.string());
    EXPECT_NE(take_failure(*source, fetcher_).find("找不到文件夹"), std::string::npos);
    write_picture(folder / "a.bmp", 1);
    EXPECT_EQ(take_failure(*source, fetcher_), "");
}

TEST_F(FolderSource, LinksAreFollowedButNeverRoundALoop) {
    write_picture(dir_.path() / "a.bmp", 1);
    write_picture(dir_.path() / "sub" / "b.bmp", 2);
    fs::create_directory_symlink(dir_.path(), dir_.path() / "sub" / "back to the top");
    fs::create_directory_symlink(dir_.path() / "sub", dir_.path() / "sub again");
    testing::TempDir outside;
    write_picture(outside.path() / "c.bmp", 3);
    fs::create_directory_symlink(outside.path(), dir_.path() / "linked");

    const FolderListing listing = walk_folder(dir_.str());
    std::multiset<std::string> names;
    for (const auto& f : listing.files) names.insert(f.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"a.bmp", "b.bmp", "c.bmp"}));
    EXPECT_EQ(count_folder_pictures(dir_.str()), 3u);
}

TEST_F(FolderSource, FolderInTheHomeFolder) {
    testing::TempDir home;
    write_picture(home.path() / "Pictures" / "anime" / "a.png", 1, PictureKind::png);
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    ::setenv("HOME", home.str().c_str(), 1);
    const auto source = folder_source("~/Pictures/anime/");
    const std::string failure = take_failure(*source, fetcher_);
    const std::size_t count = count_folder_pictures("~/Pictures/anime");
    if (old) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(count, 1u);
}

TEST_F(FolderSource, TwoThreadsTakeAtOnce) {
    for (std::uint32_t i = 0; i < 10; ++i) {
        write_picture(dir_.path() / (std::to_string(i) + ".bmp"), i);
    }
    write_bytes(dir_.path() / "notes.txt", "not a picture");
    std::atomic<int> failures{0};
    auto takes = [&](const fs::path& out, const std::string& thread) {
        CountingFetcher fetcher(out);
        for (int i = 0; i < 100; ++i) {
            try {
                source_->take(fetcher, false);
            } catch (const std::exception&) {
                ++failures;
            }
            // Now and then a change to read again while the other thread picks.
            if (i % 25 == 0) {
                write_picture(dir_.path() / thread / ("new" + std::to_string(i) + ".bmp"), 99);
            }
        }
    };
    testing::TempDir out1;
    testing::TempDir out2;
    std::thread one(takes, out1.path(), "one");
    std::thread two(takes, out2.path(), "two");
    one.join();
    two.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(FolderSource, QuittingEndsATakeWithoutDroppingThePicture) {
    write_picture(dir_.path() / "a.bmp", 1);
    fetcher_.quit();
    EXPECT_THROW(source_->take(fetcher_, false), FetchQuit);
    CountingFetcher another(out_.path());
    EXPECT_EQ(take_failure(*source_, another), "");
}

TEST(FolderCount, CountsPicturesOnly) {
    testing::TempDir dir;
    for (std::uint32_t i = 0; i < 1234; ++i) {
        write_picture(dir.path() / std::to_string(i % 7) / (std::to_string(i) + ".bmp"), i);
    }
    write_bytes(dir.path() / "readme.txt", "no picture");
    write_picture(dir.path() / ".thumbnail.bmp", 1);
    EXPECT_EQ(count_folder_pictures(dir.str()), 1234u);
}

// Answers the system's question before each file in `folder` is opened (a
// permission event: the opener waits for the answer). At the first, it runs
// `first_open`, then lets every open go on. Needs the administrator's right
// to watch opens (CAP_SYS_ADMIN).
class OpenGate {
public:
    OpenGate(const std::string& folder, std::function<void()> first_open)
        : first_open_(std::move(first_open)) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            folder.c_str()) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { answer(); });
    }
    ~OpenGate() {
        if (fd_ < 0) return;
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(fd_);  // opens still waiting are let through
    }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    bool watching() const { return fd_ >= 0; }
    int opens() const { return opens_.load(); }

private:
    void answer() {
        for (;;) {
            pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            if (waits[0].revents & POLLIN) {
                alignas(fanotify_event_metadata) char buffer[4096];
                const ssize_t got = ::read(fd_, buffer, sizeof buffer);
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                for (ssize_t left = got; FAN_EVENT_OK(event, left);
                     event = FAN_EVENT_NEXT(event, left)) {
                    if (opens_.fetch_add(1) == 0) first_open_();
                    const fanotify_response allow{event->fd, FAN_ALLOW};
                    (void)!::write(fd_, &allow, sizeof allow);
                    if (event->fd >= 0) ::close(event->fd);
                }
            } else if (waits[1].revents) {
                return;
            }
        }
    }

    std::function<void()> first_open_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> opens_{0};
    std::thread thread_;
};

// The test of a folder as large as a drive or a share is cancelled: the walk
// and the count give up at the flag, before their next entry or file.
TEST(FolderCount, ACancelledCountReadsNoFurtherFile) {
    testing::TempDir dir;
    constexpr int pictures = 40;
    for (int i = 0; i < pictures; ++i) write_picture(dir.path() / (std::to_string(i) + ".bmp"), i);
    std::atomic<bool> cancel{false};

    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case set_before[] = {
        {"walk", [&] { walk_folder(dir.str(), &cancel); }},
        {"count", [&] { count_folder_pictures(dir.str(), &cancel); }},
    };
    cancel = true;
    for (const Case& c : set_before) EXPECT_THROW(c.run(), WalkCancelled) << c.name;

    // Set while the count holds its first file open: no other file is read.
    cancel = false;
    OpenGate gate(dir.str(), [&] { cancel = true; });
    if (!gate.watching()) GTEST_SKIP() << "watching opens needs CAP_SYS_ADMIN";
    EXPECT_THROW(count_folder_pictures(dir.str(), &cancel), WalkCancelled);
    EXPECT_EQ(gate.opens(), 1);
    // Not cancelled, the same count reads them all.
    cancel = false;
    EXPECT_EQ(count_folder_pictures(dir.str(), nullptr), static_cast<std::size_t>(pictures));
}

TEST(FolderStamps, ChangeWithEntriesNotWithContent) {
    testing::TempDir dir;
    write_picture(dir.path() / "sub" / "a.bmp", 1);
    const FolderListing listing = walk_folder(dir.str());
    ASSERT_EQ(listing.folders.size(), 2u);
    EXPECT_EQ(listing.folders[0].path, dir.str());
    EXPECT_TRUE(folders_unchanged(listing.folders));
    write_picture(dir.path() / "sub" / "a.bmp", 2);  // rewritten in place
    EXPECT_TRUE(folders_unchanged(listing.folders));

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a file added deep down", [&] { write_picture(dir.path() / "sub" / "b.bmp", 3); }},
        {"a file renamed",
         [&] { fs::rename(dir.path() / "sub" / "a.bmp", dir.path() / "sub" / "c.bmp"); }},
        {"a subfolder removed", [&] { fs::remove_all(dir.path() / "sub"); }},
        {"the folder removed", [&] { fs::remove_all(dir.path()); }},
    };
    for (const Case& c : cases) {
        const FolderListing before = walk_folder(dir.str());
        c.change();
        EXPECT_FALSE(folders_unchanged(before.folders)) << c.name;
    }
}

TEST(FolderPath, UserFolderAndTrailingSeparators) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    struct Case {
        std::string written;
        std::string expanded;
    };
    const Case cases[] = {
        {"~/Pictures/anime", std::string(home) + "/Pictures/anime"},
        {"~", home},
        {"/srv/pictures/", "/srv/pictures"},
        {"/srv/pictures//", "/srv/pictures"},
        {"/", "/"},
        {"pictures/~/x", "pictures/~/x"},
        {"~other/x", "~other/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand_folder_path(c.written), c.expanded) << c.written;
}

}  // namespace
}  // namespace wallpaper

namespace wallpaper {
namespace {

// What a folder holds besides one good picture, and that the good picture is
// then every take: files being downloaded (however they start), a file that
// cannot be read (one fails only itself, not the take).
struct BesideCase {
    const char* name;
    std::vector<std::string> partial;     // valid JPEGs under a download's name
    std::vector<std::string> unreadable;  // links to a file no read succeeds on
};

class FolderBeside : public FolderSource, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(FolderBeside, OnlyTheGoodPictureIsTaken) {
    const BesideCase& c = GetParam();
    write_picture(dir_.path() / "good.bmp", 1);
    for (const std::string& name : c.partial) {
        write_picture(dir_.path() / name, 2, PictureKind::jpeg);
    }
    for (const std::string& name : c.unreadable) {
        // A regular file whose every read fails (EIO at offset 0).
        fs::create_symlink("/proc/self/mem", dir_.path() / name);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(take(), file("good.bmp")) << i;
    for (const std::string& name : c.partial) EXPECT_EQ(fetcher_.copies(file(name)), 0) << name;
}

const BesideCase beside_cases[] = {
    {"browser_downloads",
     {"a.jpg.crdownload", "b.jpg.part", "c.jpg.partial", "d.jpg.download"},
     {}},
    {"an_unreadable_file", {}, {"unreadable.bmp"}},
    {"both", {"e.jpg.crdownload"}, {"x.bmp", "y.jpg"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FolderBeside, ::testing::ValuesIn(beside_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file refused as no picture is looked at again once it has changed (a
// download finished under the same name).
TEST_F(FolderSource, ARefusedFileThatChangedIsTakenAgain) {
    write_picture(dir_.path() / "good.bmp", 1);
    write_bytes(dir_.path() / "later.jpg", "not yet a picture");
    while (fetcher_.copies(file("later.jpg")) == 0) EXPECT_EQ(take(), file("good.bmp"));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(take(), file("good.bmp"));
    EXPECT_EQ(fetcher_.copies(file("later.jpg")), 1);

    write_picture(dir_.path() / "later.jpg", 3, PictureKind::jpeg);
    // The folder's own stamp changes with a file added beside it.
    write_picture(dir_.path() / "other.bmp", 4);
    std::set<std::string> seen;
    for (int i = 0; i < 60 && !seen.contains(file("later.jpg")); ++i) seen.insert(take());
    EXPECT_TRUE(seen.contains(file("later.jpg")));
}

}  // namespace
}  // namespace wallpaper
