#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "switcher/picture_source.h"

// The pictures the public sources have given, kept so that a category can
// show one again instead of asking the service for a new one every cycle.
// Each category has a folder of its own (named by its key) in the cache
// folder; each picture there has its origin beside it, in a small JSON file.
namespace wallpaper {

inline constexpr std::uint64_t default_cache_bytes = 200ull << 20;

struct CachedPicture {
    std::string name;  // the same for the same address
    std::string path;  // the picture file (UTF-8)
    PictureOrigin origin;
};

class PictureCache {
public:
    // The pictures of category `key` in `folder`; with an empty `folder`
    // nothing is kept. `max_bytes` bounds the cache folder in all, every
    // category's pictures together.
    PictureCache(std::string folder, std::string_view key,
                 std::uint64_t max_bytes = default_cache_bytes);

    // Keeps a copy of the checked picture file `picture`, which came from
    // `address`, with its origin (one picture per address: a second copy
    // replaces the first), then removes the oldest pictures past the bound.
    // A crash at any point leaves no half picture in the cache. Returns the
    // picture's name; throws FileError.
    std::string add(const std::string& picture, const std::string& address,
                    const PictureOrigin& origin) const;

    // This category's pictures, oldest first; a picture without a readable
    // origin, or an origin without its picture, is left out.
    std::vector<CachedPicture> pictures() const;

    // Removes the picture `name` and its origin (a picture found broken).
    void remove(const std::string& name) const;

    // Removes the oldest pictures of every category until the cache holds at
    // most max_bytes, and what an interrupted copy left behind.
    void trim() const;

private:
    std::string folder_;
    std::string category_folder_;
    std::uint64_t max_bytes_;
};

}  // namespace wallpaper
