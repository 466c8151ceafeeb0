#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "switcher/sources/picture_source.h"

// The pictures the user said "不要这张" to. A picture is known by several
// names at once, so that it stays refused however it comes back: its bytes,
// and the name its source gives it (a Wallhaven id, a Bing day, a folder's
// file path with its size, the cache's name of its address).
namespace wallpaper {

// A 64-bit FNV-1a sum of bytes, fed piece by piece.
class ContentSum {
public:
    void add(const char* data, std::size_t size);
    std::string hex() const;

private:
    std::uint64_t sum_ = 14695981039346656037ull;
};

// The sum of the file at `path`; throws FileError.
std::string file_sum(const std::string& path);

// The names of a picture with the content sum `sum` and `size` bytes, from
// `origin`: "picture:<sum>" always, then as known "wallhaven:<id>",
// "bing:<day>", "cache:<name>", "file:<size>:<path>".
std::vector<std::string> picture_names(const PictureOrigin& origin, const std::string& sum,
                                       std::uint64_t size);

// The list, kept in a file of its own (UTF-8 JSON) in the settings folder.
// Thread-safe.
class RefusedPictures {
public:
    // Reads the list at `file` (a missing or unreadable file is an empty
    // list); an empty `file` keeps the list in memory only.
    explicit RefusedPictures(std::string file);

    // True when any of `names` was refused.
    bool refused(const std::vector<std::string>& names) const;
    // Adds `names` and writes the list whole; throws FileError (the list in
    // memory keeps them all the same).
    void refuse(const std::vector<std::string>& names);
    std::size_t size() const;
    const std::string& file() const { return file_; }

private:
    const std::string file_;
    mutable std::mutex mutex_;
    std::set<std::string> names_;
};

}  // namespace wallpaper
