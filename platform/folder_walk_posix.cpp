/*
 * Walks a folder tree with POSIX calls and gives each folder a stamp that can be compared later.
 * The walk keeps a stack of paths still to open; each one is opened, stamped from its descriptor
 * and then read, and its subfolders go back on the stack. Device and inode numbers identify
 * folders already walked, so links cannot make it loop. Stamps taken later by path go through the
 * same conversion, so an unchanged folder compares equal.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"

namespace wallpaper {
namespace {

std::int64_t ticks(const timespec& time) {
    // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
    // 2'000'000'005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FolderStamp stamp_of(std::string path, const struct stat& info) {
    return {std::move(path), ticks(info.st_mtim), ticks(info.st_ctim)};
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// Opens a folder for reading, links followed; its stat is taken from the
// open folder, so stamp and listing are of the same folder.
Dir open_folder(const std::string& path, struct stat& info, int& error) {
    int fd = -1;
    do {
        // O_DIRECTORY makes opening a plain file fail here with ENOTDIR.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    if (::fstat(fd, &info) != 0) {
        // Saved before close, which may overwrite errno.
        error = errno;
        ::close(fd);
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        error = errno;
        ::close(fd);
    }
    // On success the stream owns fd, and closedir closes both. A null dir gives an empty Dir, for
    // which the deleter is not run.
    return Dir(dir);
}

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    const passwd* user = ::getpwuid(::getuid());
    return user && user->pw_dir ? user->pw_dir : "";
}

}  // namespace

FolderListing walk_folder(const std::string& root, const std::atomic<bool>* cancel) {
    FolderListing listing;
    std::set<std::pair<dev_t, ino_t>> walked;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        throw_if_cancelled(cancel);
        std::string path = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        int error = 0;
        const Dir dir = open_folder(path, info, error);
        if (!dir) {
            // The root is popped first and recorded as soon as it opens, so an empty list here
            // means the root itself failed.
            if (listing.folders.empty()) {
                const std::string why = std::generic_category().message(error);
                throw FileError("cannot read folder \"" + root + "\": " + why, why);
            }
            continue;  // a subfolder we may not read is left out
        }
        // A link to a folder already walked (up the tree, or a second way in).
        if (!walked.insert({info.st_dev, info.st_ino}).second) continue;
        // Taken before the push, so it is the position this folder is about to get.
        const auto index = static_cast<std::uint32_t>(listing.folders.size());
        listing.folders.push_back(stamp_of(path, info));
        while (const dirent* entry = ::readdir(dir.get())) {
            throw_if_cancelled(cancel);
            const std::string_view name = entry->d_name;
            if (name.starts_with('.')) continue;  // hidden, and "." and ".."
            unsigned char type = entry->d_type;
            if (type == DT_LNK || type == DT_UNKNOWN) {
                // Links are followed to what they name; a dangling one is skipped.
                struct stat target {};
                if (::fstatat(::dirfd(dir.get()), entry->d_name, &target, 0) != 0) continue;
                // 0 matches neither branch below, so a link to a socket or device is dropped.
                type = S_ISREG(target.st_mode) ? DT_REG : S_ISDIR(target.st_mode) ? DT_DIR : 0;
            }
            if (type == DT_REG) {
                listing.files.push_back({index, std::string(name)});
            } else if (type == DT_DIR) {
                pending.push_back(joined_path(path, name));
            }
        }
    }
    return listing;
}

FolderStamp stamp_folder(const std::string& path) {
    struct stat info {};
    // stat follows links as the walk's open does, so a linked folder is stamped by its target in
    // both.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {path, 0, 0};
    return stamp_of(path, info);
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string expand_folder_path(std::string_view path) {
    std::string expanded;
    if (path == "~" || path.starts_with("~/")) {
        // With home "/home/me", "~/Pictures" becomes "/home/me" + "/Pictures"; "~other/x" is left
        // as written.
        expanded = home_folder() + std::string(path.substr(1));
    } else {
        expanded = path;
    }
    while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
    // "/a//" has become "/a", "//" has become "/", and an empty path stays empty.
    return expanded;
}

}  // namespace wallpaper
