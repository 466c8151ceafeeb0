#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Listing a folder of pictures with its subfolders, and telling cheaply
// whether it has changed since. Paths are UTF-8; the Windows implementation
// converts them to UTF-16 at the system call.
namespace wallpaper {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// `name` in `folder` ("D:\\" and "/" end with their separator already).
inline std::string joined_path(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != path_separator && path.back() != '/') {
        path += path_separator;
    }
    path += name;
    return path;
}

// A folder's last-change stamp. Adding, removing or renaming an entry in a
// folder changes its stamp; a change further down changes only the stamp of
// the folder the entry is in.
struct FolderStamp {
    std::string path;
    std::int64_t written = 0;  // last write, in the system's own ticks
    std::int64_t changed = 0;  // POSIX: the inode's change time (not settable by tools)
    bool operator==(const FolderStamp&) const = default;
};

struct FolderListing {
    struct File {
        std::uint32_t folder;  // index into `folders`
        std::string name;
    };
    // Every folder read, the root first, each stamped before it was read: a
    // change made while the walk ran shows as a changed stamp later.
    std::vector<FolderStamp> folders;
    // The visible plain files (links to files included).
    std::vector<File> files;

    std::string path_of(const File& file) const {
        return joined_path(folders[file.folder].path, file.name);
    }
};

// A walk (or a count) given up because its cancel flag was set.
class WalkCancelled : public std::runtime_error {
public:
    WalkCancelled() : std::runtime_error("folder walk cancelled") {}
};

// Walks `root` and its subfolders. Skipped: hidden entries (POSIX: names
// starting with "."; Windows: the hidden or system attribute), and a folder
// already walked (a link back up the tree). Subfolders that cannot be read
// are left out. Throws FileError naming `root` when `root` itself cannot be
// read; its reason() is the system's. Once `*cancel` reads true the walk
// throws WalkCancelled before its next folder or entry: a tree as large as
// a whole drive or a share ends within one system call.
FolderListing walk_folder(const std::string& root, const std::atomic<bool>* cancel = nullptr);

// Throws WalkCancelled when `cancel` is set and reads true.
inline void throw_if_cancelled(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) throw WalkCancelled();
}

// The folder's stamp now; a stamp with both fields 0 when it cannot be read.
FolderStamp stamp_folder(const std::string& path);

// True when every folder in `folders` has the stamp it had: one system call
// per folder, whatever the number of files.
inline bool folders_unchanged(const std::vector<FolderStamp>& folders) {
    for (const FolderStamp& folder : folders) {
        if (stamp_folder(folder.path) != folder) return false;
    }
    return true;
}

// True when `path` is a folder (or a link to one).
bool is_folder(const std::string& path);
// True when `path` is a file (or a link to one): false once it has gone, or
// its link dangles.
bool is_file(const std::string& path);

// The folder as the user wrote it, made usable: on POSIX a leading "~/" is
// the home folder; trailing separators are dropped (not a root's).
std::string expand_folder_path(std::string_view path);

}  // namespace wallpaper
