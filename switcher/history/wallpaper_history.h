#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "switcher/sources/picture_source.h"

// The pictures the desktop showed last, newest first, kept across starts: a
// copy of each (named by its content, so a picture shown twice is kept once)
// and a list, "history.json", in a folder of the picture cache. The cache's
// trimming leaves this folder alone; a copy goes when its last entry leaves
// the list.
namespace wallpaper {

inline constexpr std::size_t history_length = 100;
// The history's folder inside the picture cache's folder.
inline constexpr const char* history_folder_name = "history";

struct HistoryEntry {
    std::uint64_t id = 0;   // one per entry, counting up
    std::string file;       // the copy (UTF-8 path)
    int category = 0;       // 1 to 5; 0 when not known
    std::int64_t time = 0;  // when it reached the desktop, seconds since 1970 (UTC)
    PictureOrigin origin;
    std::vector<std::string> names;  // what refusing it refuses (see picture_names)
    bool operator==(const HistoryEntry&) const = default;
};

// The local date and time of `time` as "2026-12-18 09:30".
std::string local_time_text(std::int64_t time);
// The local date of `time` as "2026-12-18".
std::string local_date_text(std::int64_t time);
// Now, in seconds since 1970 (UTC).
std::int64_t seconds_now();

// Thread-safe.
class WallpaperHistory {
public:
    // The history kept in `folder` (created when the first picture comes);
    // a list that cannot be read starts empty. Copies no entry names are
    // removed.
    explicit WallpaperHistory(std::string folder, std::size_t length = history_length);

    // Copies the picture file `picture` in as the newest entry, writes the
    // list and removes what fell off its end. Throws FileError; the history
    // is then as it was.
    HistoryEntry add(const std::string& picture, int category, const PictureOrigin& origin,
                     const std::vector<std::string>& names, std::int64_t time);

    // Newest first.
    std::vector<HistoryEntry> entries() const;
    // The entry shown before `entry` (the next older one); the newest when
    // `entry` is not in the list; nothing when there is none.
    std::optional<HistoryEntry> before(const std::optional<HistoryEntry>& entry) const;
    // Takes every entry whose copy has the same content as `entry` off the
    // list and removes the copy. Throws FileError when the list cannot be
    // written.
    void remove(const HistoryEntry& entry);

    const std::string& folder() const { return folder_; }

private:
    void write_list() const;  // mutex_ held
    void remove_unlisted() const;

    const std::string folder_;
    const std::size_t length_;
    mutable std::mutex mutex_;
    std::vector<HistoryEntry> entries_;  // newest first
};

}  // namespace wallpaper
