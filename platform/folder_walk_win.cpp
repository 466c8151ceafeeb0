#include <windows.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "platform/unique_handle.h"
#include "platform/win_text.h"

namespace wallpaper {
namespace {

std::int64_t ticks(const FILETIME& time) {  // 100 ns since 1601
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

// What makes an entry hidden from the user in Explorer's default view.
constexpr DWORD hidden_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// CreateFileW returns INVALID_HANDLE_VALUE, not null, on failure; the
// wrapper must not close it.
void close_file(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// The folder as opened through any link: its volume and file index (to notice
// a folder reached a second time through a junction or a symbolic link) and
// its last write. Nothing when it cannot be opened.
std::optional<BY_HANDLE_FILE_INFORMATION> opened_folder(const std::wstring& path) {
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder; without
    // FILE_FLAG_OPEN_REPARSE_POINT a link is followed to its target.
    const UniqueHandle<HANDLE, close_file> folder(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) return std::nullopt;
    return info;
}

// The folder's last write; a link's is its target's, which one more open
// finds (a plain folder's needs none: the check stays one call per folder).
std::optional<std::int64_t> last_write(const std::wstring& path,
                                       const WIN32_FILE_ATTRIBUTE_DATA& attributes) {
    if (!(attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return ticks(attributes.ftLastWriteTime);
    }
    const auto target = opened_folder(path);
    if (!target) return std::nullopt;
    return ticks(target->ftLastWriteTime);
}

}  // namespace

FolderListing walk_folder(const std::string& root, const std::atomic<bool>* cancel) {
    FolderListing listing;
    std::set<std::pair<DWORD, std::uint64_t>> walked;
    std::vector<std::string> pending{root};
    auto fail = [&](DWORD error) {
        const std::string why = system_error_text(error);
        throw FileError("cannot read folder \"" + root + "\": " + why, why);
    };
    while (!pending.empty()) {
        throw_if_cancelled(cancel);
        std::string path = std::move(pending.back());
        pending.pop_back();
        const bool is_root = listing.folders.empty();
        std::wstring wide;
        try {
            wide = to_utf16(path);
        } catch (const std::runtime_error&) {
            if (is_root) fail(ERROR_INVALID_NAME);
            continue;
        }
        WIN32_FILE_ATTRIBUTE_DATA attributes{};
        if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &attributes)) {
            if (is_root) fail(GetLastError());
            continue;
        }
        if (!(attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (is_root) fail(ERROR_DIRECTORY);
            continue;
        }
        // A folder without an index from the system counts as new.
        const auto opened = opened_folder(wide);
        const std::uint64_t index =
            opened
                ? (static_cast<std::uint64_t>(opened->nFileIndexHigh) << 32) | opened->nFileIndexLow
                : 0;
        if (index != 0 && !walked.insert({opened->dwVolumeSerialNumber, index}).second) continue;
        // Stamped before it is read: an entry added meanwhile changes the
        // stamp after this one.
        const auto written = last_write(wide, attributes);
        if (!written) {
            if (is_root) fail(GetLastError());
            continue;
        }
        const FolderStamp stamp{path, *written, 0};

        WIN32_FIND_DATAW found{};
        // Basic information (no short names) and large fetches: fewer round
        // trips to a network share.
        const HANDLE first =
            FindFirstFileExW(to_utf16(joined_path(path, "*")).c_str(), FindExInfoBasic, &found,
                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (first == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A drive's root with nothing in it has no "." entry to find.
            if (error != ERROR_FILE_NOT_FOUND) {
                if (is_root) fail(error);
                continue;
            }
        }
        const UniqueHandle<HANDLE, FindClose> search(first == INVALID_HANDLE_VALUE ? nullptr
                                                                                   : first);
        const auto folder = static_cast<std::uint32_t>(listing.folders.size());
        listing.folders.push_back(stamp);
        if (!search) continue;
        do {
            throw_if_cancelled(cancel);
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & hidden_attributes) continue;
            std::string utf8;
            try {
                utf8 = to_utf8(name);
            } catch (const std::runtime_error&) {
                continue;  // not valid UTF-16: no path we could hand on
            }
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                pending.push_back(joined_path(path, utf8));
            } else {
                listing.files.push_back({folder, std::move(utf8)});
            }
        } while (FindNextFileW(search.get(), &found));
    }
    return listing;
}

FolderStamp stamp_folder(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    try {
        const std::wstring wide = to_utf16(path);
        if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &attributes) &&
            (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (const auto written = last_write(wide, attributes)) return {path, *written, 0};
        }
    } catch (const std::runtime_error&) {
    }
    return {path, 0, 0};
}

bool is_folder(const std::string& path) {
    try {
        const DWORD attributes = GetFileAttributesW(to_utf16(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool is_file(const std::string& path) {
    try {
        const DWORD attributes = GetFileAttributesW(to_utf16(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string expand_folder_path(std::string_view path) {
    std::string expanded(path);
    auto is_separator = [](char c) { return c == '\\' || c == '/'; };
    // "D:\" and "\\" keep theirs: without it "D:" names the drive's current folder.
    while (expanded.size() > 1 && is_separator(expanded.back()) &&
           !(expanded.size() == 3 && expanded[1] == ':')) {
        expanded.pop_back();
    }
    return expanded;
}

}  // namespace wallpaper
