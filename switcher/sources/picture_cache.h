#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "switcher/sources/picture_source.h"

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
    std::string address;  // where it was downloaded from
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

    // This category's pictures, oldest first (in the order they were added,
    // whatever the files' times say); a picture without a readable origin, or
    // an origin without its picture, is left out.
    std::vector<CachedPicture> pictures() const;

    // The picture kept for `address` in this category, if there is one.
    std::optional<CachedPicture> find(const std::string& address) const;

    // This category's own folder (UTF-8); empty when nothing is kept.
    const std::string& folder() const { return category_folder_; }

    // Removes the picture `name` and its origin (a picture found broken).
    void remove(const std::string& name) const;

    // Removes the oldest pictures of every category until the cache holds at
    // most max_bytes, and what an interrupted copy left behind. Only what was
    // really removed counts: a file that cannot be removed now (being copied)
    // stays counted, and the next trim tries it again.
    void trim() const;

private:
    std::string folder_;
    std::string category_folder_;
    std::uint64_t max_bytes_;
};

// "<address>#<the picture's bytes named>": an address of its own for each
// different picture that one address (a picture service's) gives.
std::string picture_address(const std::string& address, const std::string& picture);

// A category's cached pictures given in turn, at random, never the one given
// last while there is another.
class CachedTurns {
public:
    explicit CachedTurns(PictureCache cache) : cache_(std::move(cache)) {}

    const PictureCache& cache() const { return cache_; }
    // One of the pictures, standing in for a new one because of `failure`
    // (null: none failed); nothing when none can be copied.
    std::optional<Picture> take(PictureFetcher& fetcher, std::exception_ptr failure);
    // The picture `name` was given (downloaded, or copied from the cache).
    void given(std::string name);

private:
    const PictureCache cache_;
    std::mutex mutex_;
    std::string last_given_;
    std::mt19937 random_{std::random_device{}()};
};

}  // namespace wallpaper
