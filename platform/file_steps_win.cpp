/*
 * Carries out the file-system steps with Win32 calls, turning UTF-8 paths to UTF-16 on the way in
 * and names back to UTF-8 on the way out. A failing step throws FileError with the system's text,
 * while listing, stamping and removing keep quiet and give an empty or false result, or none. A
 * part file goes through a fixed order: created, written, flushed and closed, then moved over its
 * target. Until that move succeeds its destructor deletes it, so a failure on the way leaves the
 * target untouched. The flush and the move go through replaceable function pointers.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "platform/file_steps.h"
#include "platform/file_steps_seam.h"
#include "platform/unique_handle.h"
#include "platform/win_text.h"

namespace wallpaper {

namespace file_steps_seam {
// Both pointers start out as the real system calls; PartFile::close and PartFile::replace call
// through them, so they must never be null.
BOOL(WINAPI* flush_file)(HANDLE file) = FlushFileBuffers;
BOOL(WINAPI* move_file)(LPCWSTR from, LPCWSTR to, DWORD flags) = MoveFileExW;
}  // namespace file_steps_seam

namespace {

// Pieces as large as the part file's write blocks: one read, one write.
constexpr std::size_t read_piece_size = 256 * 1024;

std::string in_quotes(const std::string& path) { return "\"" + path + "\""; }

// Turns a conversion failure into a FileError with an empty reason(), as no system call failed.
// Steps that must not throw, such as files_in and remove_file, catch it; path_exists lets it
// through.
std::wstring wide_path(const std::string& path) {
    try {
        return to_utf16(path);
    } catch (const std::runtime_error&) {
        throw FileError("the path " + in_quotes(path) + " is not valid UTF-8");
    }
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part that cannot be created: "D:" or "\\server\share".
std::size_t root_length(const std::wstring& path) {
    // "D:\a" and the bare "D:" both give 2; the separator after the colon is not part of the root.
    if (path.size() >= 2 && path[1] == L':') return 2;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::size_t pos = 2;
        for (int component = 0; component < 2 && pos < path.size(); ++component) {
            // The search starts one past pos to step over the separator found in the round before.
            // For "\\srv\share\a" pos goes from 2 to 5 (end of "srv"), then to 11 (end of
            // "share"). The loop's pos < size test keeps the start of the search within the string
            // when the share is missing.
            pos = std::find_if(path.begin() + static_cast<std::ptrdiff_t>(pos) + 1, path.end(),
                               is_separator) -
                  path.begin();
        }
        return pos;
    }
    return 0;
}

// INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
// for a folder.
bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Asks about the name itself without following a link, so a dangling link counts as existing, as
// on POSIX.
bool path_exists(const std::string& path) {
    return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void create_folders(const std::string& path) {
    const std::wstring wide = wide_path(path);
    if (wide.empty()) {
        const std::string reason = system_error_text(ERROR_INVALID_NAME);
        throw FileError("cannot create folder " + in_quotes(path) + ": " + reason, reason);
    }
    // Each folder of the path in turn, from the root down; both separators
    // occur, as in "D:\\壁纸/img.jpg".
    const std::size_t root = root_length(wide);
    // end is the length of the prefix to create. "D:\a/b" has root 2, so the prefixes are "D:\a"
    // (end 4) and "D:\a/b" (end 6); "D:" alone is never passed to CreateDirectoryW.
    for (std::size_t end = root + 1; end <= wide.size(); ++end) {
        if (end < wide.size() && !is_separator(wide[end])) continue;
        // A prefix that ends in a separator comes from a doubled or trailing one and names a
        // folder already dealt with, or the root.
        if (is_separator(wide[end - 1])) continue;
        const std::wstring folder = wide.substr(0, end);
        if (CreateDirectoryW(folder.c_str(), nullptr)) continue;
        // Saved before is_folder makes its own system call, which may overwrite the last error.
        const DWORD error = GetLastError();
        // Whatever the error was, a folder that is there is good enough: it existed before, or
        // another process made it meanwhile. A plain file with that name fails this test and is
        // reported.
        if (is_folder(folder)) continue;
        const std::string reason = system_error_text(error);
        throw FileError("cannot create folder " + in_quotes(path) + ": " + reason, reason);
    }
}

std::vector<FolderFile> files_in(const std::string& folder) {
    std::vector<FolderFile> files;
    std::wstring pattern;
    try {
        pattern = wide_path(folder) + L"\\*";
    } catch (const FileError&) {
        return files;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE first = FindFirstFileW(pattern.c_str(), &found);
    if (first == INVALID_HANDLE_VALUE) return files;
    // A search handle must be closed with FindClose, not CloseHandle.
    const UniqueHandle<HANDLE, FindClose> search(first);
    FILETIME now_time{};
    GetSystemTimeAsFileTime(&now_time);
    auto ticks = [](const FILETIME& time) {  // 100 ns since 1601
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    const std::uint64_t now = ticks(now_time);
    do {
        constexpr DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        // In a do-while, continue jumps to the condition, so FindNextFileW still moves on to the
        // next entry. The directory bit also drops "." and "..".
        if (found.dwFileAttributes & not_plain) continue;
        const std::uint64_t written = ticks(found.ftLastWriteTime);
        // A file stamped later than the clock gets age 0; the unsigned subtraction would otherwise
        // wrap to a huge age. A difference of 25,000,000 ticks gives 2 seconds.
        const auto age = std::chrono::seconds(now > written ? (now - written) / 10'000'000 : 0);
        const std::uint64_t size =
            (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        try {
            files.push_back({to_utf8(found.cFileName), age, size});
        } catch (const std::runtime_error&) {
            // A name that is not valid UTF-16 is none of ours.
        }
    } while (FindNextFileW(search.get(), &found));
    return files;
}

std::optional<FileStamp> stamp_file(const std::string& path) {
    std::wstring wide;
    try {
        wide = wide_path(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
    // Opened for its attributes only, through any link to the file itself.
    const HANDLE opened = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
    const UniqueHandle<HANDLE, CloseHandle> file(opened);
    BY_HANDLE_FILE_INFORMATION info{};
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open folders too, so they are turned away here.
    if (!GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
    }
    // Kept as raw 100 ns ticks, since stamps are compared for equality and not read as dates.
    const std::uint64_t written =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    return FileStamp{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     static_cast<std::int64_t>(written)};
}

void read_file_pieces(const std::string& path,
                      const std::function<void(const char* data, std::size_t size)>& sink) {
    // Sharing read, write and delete lets other programs go on writing, renaming or deleting the
    // file while it is read here.
    const HANDLE opened = CreateFileW(wide_path(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const std::string why = system_error_text(GetLastError());
        throw FileError("cannot open file " + in_quotes(path) + ": " + why, why);
    }
    const UniqueHandle<HANDLE, CloseHandle> file(opened);
    std::vector<char> buffer(read_piece_size);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            const std::string why = system_error_text(GetLastError());
            throw FileError("cannot read file " + in_quotes(path) + ": " + why, why);
        }
        if (got == 0) return;
        // The buffer is filled anew in the next round, so the sink must use or copy the piece
        // before it returns. If the sink throws, the handle's owner closes the file.
        sink(buffer.data(), got);
    }
}

std::string read_file_head(const std::string& path, std::size_t size) {
    const HANDLE opened = CreateFileW(wide_path(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const std::string why = system_error_text(GetLastError());
        throw FileError("cannot open file " + in_quotes(path) + ": " + why, why);
    }
    const UniqueHandle<HANDLE, CloseHandle> file(opened);
    std::string head(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        DWORD read = 0;
        // ReadFile counts in 32 bits. A request for 4 GiB cast straight to DWORD would become 0,
        // and the empty read would look like the end of the file; pieces of at most 1 GiB avoid
        // that.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        if (!ReadFile(file.get(), head.data() + got, chunk, &read, nullptr)) {
            const std::string why = system_error_text(GetLastError());
            throw FileError("cannot read file " + in_quotes(path) + ": " + why, why);
        }
        if (read == 0) break;
        got += read;
    }
    // Cuts off the zero bytes that were never filled when the file is shorter than size.
    head.resize(got);
    return head;
}

bool remove_file(const std::string& path) {
    try {
        return DeleteFileW(wide_path(path).c_str()) != 0;
    } catch (const FileError&) {
        return false;
    }
}

namespace {

// Empties the folder depth first, then removes it. Failures are passed over: an entry that cannot
// be deleted stays, and so do the folders above it, because RemoveDirectoryW takes only empty
// ones.
void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    const HANDLE first = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (first != INVALID_HANDLE_VALUE) {
        const UniqueHandle<HANDLE, FindClose> search(first);
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            // DeleteFileW refuses a read-only file, so the attribute is cleared first.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
                SetFileAttributesW(path.c_str(),
                                   found.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
            }
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                DeleteFileW(path.c_str());
            } else if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                RemoveDirectoryW(path.c_str());  // the link, not what it points to
            } else {
                remove_tree(path);
            }
        } while (FindNextFileW(search.get(), &found));
    }
    // Comes after the block that owns the search handle, as an open search would keep the folder
    // from going away.
    RemoveDirectoryW(folder.c_str());
}

}  // namespace

void remove_folder_tree(const std::string& path) {
    try {
        const std::wstring folder = wide_path(path);
        // An empty name would make the search pattern "\*", the root of the current drive, and the
        // removal would start there.
        if (!folder.empty()) remove_tree(folder);
    } catch (const FileError&) {
    }
}

std::string temp_folder() {
    wchar_t buffer[MAX_PATH + 2]{};
    const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    // On success the length excludes the terminating null; a larger value is the size the buffer
    // would have needed, and the buffer then holds no path.
    if (length == 0 || length > MAX_PATH + 1) {
        const std::string reason = system_error_text(GetLastError());
        throw FileError("cannot find the folder for temporary files: " + reason, reason);
    }
    std::wstring folder(buffer, length);
    // "C:\Temp\" becomes "C:\Temp", but "C:\" keeps its separator, since "C:" means the current
    // folder on that drive.
    if (folder.size() > 3 && is_separator(folder.back())) folder.pop_back();
    return to_utf8(folder);
}

std::uint32_t this_process_id() { return GetCurrentProcessId(); }

bool process_running(std::uint32_t id) {
    if (id == 0) return false;
    const UniqueHandle<HANDLE, CloseHandle> process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    // Being refused access proves that the process exists; other errors count as not running.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    // An ended process can still be opened while someone holds a handle to it. Its handle is
    // signaled from the exit on, so only a wait of zero that times out means it is running.
    return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

PartFile::PartFile(std::string path) : path_(std::move(path)) {
    // CREATE_ALWAYS empties a file left under this name. The share mode of 0 keeps everyone else
    // from opening the file until close(). If this throws, the destructor does not run, so nothing
    // is deleted.
    const HANDLE file = CreateFileW(wide_path(path_).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const std::string reason = system_error_text(GetLastError());
        throw FileError("cannot create file " + in_quotes(path_) + ": " + reason, reason);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

PartFile::PartFile(PartFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), placed_(other.placed_) {
    // Otherwise both destructors would close the same handle.
    other.handle_ = -1;
    other.placed_ = true;  // the moved-from object owns no file any more
}

PartFile::~PartFile() {
    // INVALID_HANDLE_VALUE is -1 as an integer, so -1 marks a closed file. The handle goes first,
    // because the file was opened without sharing and could not be deleted while open.
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    if (placed_) return;
    try {
        DeleteFileW(wide_path(path_).c_str());
    } catch (...) {
    }
}

void PartFile::write(const char* data, std::size_t size) {
    if (handle_ == -1)
        throw FileError("cannot write to " + in_quotes(path_) + ": the file is closed");
    while (size > 0) {
        // WriteFile also counts in 32 bits, hence the 1 GiB limit; 2.5 GiB takes at least three
        // calls. The loop moves on by what was really written.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), data, chunk, &written, nullptr)) {
            const std::string reason = system_error_text(GetLastError());
            throw FileError("cannot write to " + in_quotes(path_) + ": " + reason, reason);
        }
        data += written;
        size -= written;
    }
}

void PartFile::close() {
    if (handle_ == -1) return;
    // handle_ is cleared before anything can fail, so neither the destructor nor a second close()
    // closes the handle again.
    const HANDLE file = as_handle(std::exchange(handle_, -1));
    // The data goes to the disk before the file may be moved into place: on
    // NTFS the move can reach the disk before the data it names, and a power
    // cut in between would leave the image file full of zeros or short.
    if (!file_steps_seam::flush_file(file)) {
        // Read before CloseHandle, which may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(file);
        const std::string reason = system_error_text(error);
        throw FileError("cannot write " + in_quotes(path_) + " to the disk: " + reason, reason);
    }
    if (!CloseHandle(file)) {
        const std::string reason = system_error_text(GetLastError());
        throw FileError("cannot close " + in_quotes(path_) + ": " + reason, reason);
    }
}

void PartFile::replace(const std::string& target) {
    // Needed for the flush, and also because a file still open without sharing could not be moved.
    close();
    const std::wstring from = wide_path(path_);
    const std::wstring to = wide_path(target);
    // MoveFileExW with REPLACE_EXISTING swaps the file in one step; WRITE_THROUGH
    // returns only once the move is on disk. Windows refuses to replace a file
    // that someone has open: the desktop reading the wallpaper, another copy
    // of this program applying it, a virus scanner. Such a hold lasts moments,
    // so the move is tried again for up to half a second before it fails.
    constexpr int attempts = 20;
    // Twenty attempts have 19 pauses between them, 475 ms in all.
    constexpr DWORD pause_ms = 25;
    for (int attempt = 1;; ++attempt) {
        if (file_steps_seam::move_file(from.c_str(), to.c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            break;
        }
        const DWORD error = GetLastError();
        const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                          error == ERROR_LOCK_VIOLATION;
        // Errors other than these three would not pass by waiting, so they fail at once. placed_
        // is still false then, and the destructor removes the part file.
        if (!held || attempt == attempts) {
            const std::string reason = system_error_text(error);
            throw FileError(
                "cannot move " + in_quotes(path_) + " to " + in_quotes(target) + ": " + reason,
                reason);
        }
        Sleep(pause_ms);
    }
    // From here on path_ no longer names our file, and the destructor must leave that name alone.
    placed_ = true;
}

}  // namespace wallpaper
