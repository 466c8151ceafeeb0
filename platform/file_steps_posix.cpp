#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/file_steps.h"
#include "platform/file_steps_seam.h"

namespace wallpaper {

namespace file_steps_seam {
int (*sync_folder)(int fd) = ::fsync;
}  // namespace file_steps_seam
namespace fs = std::filesystem;

namespace {

std::string in_quotes(const std::string& path) { return "\"" + path + "\""; }

// Closes the descriptor it holds.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    int fd;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd); }
};

// Pieces as large as the part file's write blocks: one read, one write.
constexpr std::size_t read_piece_size = 256 * 1024;

std::string reason(int error) { return std::generic_category().message(error); }

// Writes the folder holding `path` to the disk, so that a rename in it lasts.
// File systems that cannot sync a folder (EINVAL) keep their renames as they
// keep them; any other failure is reported.
void sync_folder_of(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw FileError("cannot open folder " + in_quotes(folder.string()) + ": " + reason(errno));
    }
    int synced = 0;
    do {
        synced = file_steps_seam::sync_folder(fd);
    } while (synced != 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (synced != 0 && error != EINVAL) {
        throw FileError("cannot write folder " + in_quotes(folder.string()) +
                        " to the disk: " + reason(error));
    }
}

}  // namespace

bool path_exists(const std::string& path) {
    std::error_code ec;
    // symlink_status: a dangling link still occupies the path.
    return fs::exists(fs::symlink_status(path, ec));
}

void create_folders(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        throw FileError("cannot create folder " + in_quotes(path) + ": " + ec.message(),
                        ec.message());
    }
    if (!fs::is_directory(path, ec)) {
        const std::string why = reason(ec ? ec.value() : ENOTDIR);
        throw FileError("cannot create folder " + in_quotes(path) + ": " + why, why);
    }
}

std::vector<FolderFile> files_in(const std::string& folder) {
    std::vector<FolderFile> files;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return files;
    const auto now = std::chrono::system_clock::now();
    // increment(ec), not a range-for: a folder changed or removed meanwhile
    // ends the listing instead of throwing.
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& path = entries->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto written = std::chrono::system_clock::from_time_t(info.st_mtime);
        files.push_back({path.filename().string(),
                         std::chrono::duration_cast<std::chrono::seconds>(now - written),
                         static_cast<std::uint64_t>(info.st_size)});
    }
    return files;
}

std::optional<FileStamp> stamp_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileStamp{
        static_cast<std::uint64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

void read_file_pieces(const std::string& path,
                      const std::function<void(const char* data, std::size_t size)>& sink) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const std::string why = reason(errno);
        throw FileError("cannot open file " + in_quotes(path) + ": " + why, why);
    }
    const Descriptor file{fd};
    std::vector<char> buffer(read_piece_size);
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            const std::string why = reason(errno);
            throw FileError("cannot read file " + in_quotes(path) + ": " + why, why);
        }
        if (got == 0) return;
        sink(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::string read_file_head(const std::string& path, std::size_t size) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const std::string why = reason(errno);
        throw FileError("cannot open file " + in_quotes(path) + ": " + why, why);
    }
    const Descriptor file{fd};
    std::string head(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read = ::read(file.fd, head.data() + got, size - got);
        if (read < 0) {
            if (errno == EINTR) continue;
            const std::string why = reason(errno);
            throw FileError("cannot read file " + in_quotes(path) + ": " + why, why);
        }
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    head.resize(got);
    return head;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void remove_folder_tree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string temp_folder() {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) {
        throw FileError("cannot find the folder for temporary files: " + ec.message(),
                        ec.message());
    }
    return folder.string();
}

std::uint32_t this_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_running(std::uint32_t id) {
    if (id == 0 || id > static_cast<std::uint32_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

PartFile::PartFile(std::string path) : path_(std::move(path)) {
    // Always a new file of our own: whatever has the name (a file left by a
    // crash, a link planted there) is unlinked, never opened, so nothing
    // elsewhere is written through it.
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno == EINTR) continue;
        const int error = errno;
        if (error != EEXIST || attempt >= 3 || (::unlink(path_.c_str()) != 0 && errno != ENOENT)) {
            throw FileError("cannot create file " + in_quotes(path_) + ": " + reason(error));
        }
    }
    handle_ = fd;
}

PartFile::PartFile(PartFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), placed_(other.placed_) {
    other.handle_ = -1;
    other.placed_ = true;  // the moved-from object owns no file any more
}

PartFile::~PartFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!placed_) ::unlink(path_.c_str());
}

void PartFile::write(const char* data, std::size_t size) {
    if (handle_ < 0)
        throw FileError("cannot write to " + in_quotes(path_) + ": the file is closed");
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(handle_), data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileError("cannot write to " + in_quotes(path_) + ": " + reason(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void PartFile::close() {
    if (handle_ < 0) return;
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    // The data goes to the disk before the file may be moved into place: a
    // rename can reach the disk before the data it names, and a power cut in
    // between would leave the image file empty or short.
    int flushed = 0;
    do {
        flushed = ::fsync(fd);
    } while (flushed != 0 && errno == EINTR);
    if (flushed != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError("cannot write " + in_quotes(path_) + " to the disk: " + reason(error));
    }
    // The descriptor is gone even when close reports an error; do not retry.
    if (::close(fd) != 0 && errno != EINTR) {
        throw FileError("cannot close " + in_quotes(path_) + ": " + reason(errno));
    }
}

void PartFile::replace(const std::string& target) {
    close();
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        throw FileError("cannot move " + in_quotes(path_) + " to " + in_quotes(target) + ": " +
                        reason(errno));
    }
    placed_ = true;
    // The rename is done: the target holds the whole new picture, and the
    // caller goes on with it. Only its survival of a power cut in the next
    // moments is in doubt, which is worth a line in the log, not a failure.
    try {
        sync_folder_of(target);
    } catch (const FileError& error) {
        std::fprintf(stderr, "wallpaper-switcher: %s\n", error.what());
    }
}

}  // namespace wallpaper
