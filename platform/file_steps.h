#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// File-system steps. Paths are UTF-8 throughout; the Windows implementation
// converts them to UTF-16 at the system call.
namespace wallpaper {

class FileError : public std::runtime_error {
public:
    explicit FileError(const std::string& what, const std::string& reason = {})
        : std::runtime_error(what), reason_(reason) {}

    // The system's own words for why the step failed, as the system gives them
    // (so in the system's language); empty when no system call failed.
    const char* reason() const noexcept { return reason_.what(); }

private:
    // A runtime_error keeps the copy nothrow, as an exception's copy must be.
    std::runtime_error reason_;
};

// True when anything (folder, file, link) exists at `path`.
bool path_exists(const std::string& path);

// Creates the folder `path` with every missing parent. Throws FileError that
// names the folder and the system's reason.
void create_folders(const std::string& path);

// A file directly in a folder, how long ago it was last written, and its
// size in bytes.
struct FolderFile {
    std::string name;
    std::chrono::seconds age;
    std::uint64_t size = 0;
};

// The plain files directly in `folder` (no folders, no links followed);
// empty when the folder cannot be read.
std::vector<FolderFile> files_in(const std::string& folder);

// A file's size and last write, to tell whether it is still the same file.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t written = 0;  // last write, in the system's own ticks
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the plain file at `path` (links followed); nothing when there
// is none or it cannot be read.
std::optional<FileStamp> stamp_file(const std::string& path);

// Reads the file at `path` (links followed) from start to end, handing it
// to `sink` in pieces; `sink` may throw to stop. Throws FileError naming the
// file, with the system's reason.
void read_file_pieces(const std::string& path,
                      const std::function<void(const char* data, std::size_t size)>& sink);

// The first `size` bytes of the file at `path` (fewer when it is shorter).
// Throws FileError as read_file_pieces does.
std::string read_file_head(const std::string& path, std::size_t size);

// Removes the file at `path`; false when it cannot (gone already, in use, ...).
bool remove_file(const std::string& path);

// Removes the folder `path` with everything in it, as far as it can; a link
// inside is removed, never followed.
void remove_folder_tree(const std::string& path);

// The system's folder for temporary files.
std::string temp_folder();

// The id of this process, and whether a process with `id` runs now (one that
// exists but may not be looked at counts as running).
std::uint32_t this_process_id();
bool process_running(std::uint32_t id);

// A file being written at `path`, new and empty (on POSIX, whatever had the
// name, a planted link too, is removed first, never written through). The file is
// removed again on destruction unless it has been moved into place with
// replace_file. Move-only.
class PartFile {
public:
    explicit PartFile(std::string path);
    ~PartFile();
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const char* data, std::size_t size);
    // Writes the data through to the disk and closes the file; throws on
    // failure.
    void close();
    const std::string& path() const { return path_; }

    // Moves the closed file over `target` in one step: `target` holds either
    // its old content or the whole new one, never a mix, also after a power
    // cut (the data is on the disk before the move, and the move is on the
    // disk before this returns).
    void replace(const std::string& target);

private:
    std::string path_;
    std::intptr_t handle_ = -1;  // fd on POSIX, HANDLE on Windows
    bool placed_ = false;
};

}  // namespace wallpaper
