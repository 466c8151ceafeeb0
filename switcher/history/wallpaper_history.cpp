/*
 * Keeps a folder of picture copies and a JSON list of them in step. The constructor reads the list
 * back, drops entries whose copy is gone and then deletes copies that the list does not name.
 * add() and remove() change the entries in memory, write the whole list, and delete copies only
 * after that, so a crash may leave a copy too many but not a listed picture already deleted. The
 * mutex guards the entries and the copies they name; the slow copying in add() runs before it is
 * taken.
 */
#include "switcher/history/wallpaper_history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "switcher/files/json_text.h"
#include "switcher/files/whole_file.h"
#include "switcher/history/refused_pictures.h"
#include "switcher/sources/picture_format.h"

namespace wallpaper {
namespace {

constexpr const char* list_name = "history.json";
// A hundred entries of captions and links; anything far larger is not ours.
constexpr std::size_t max_history_list_bytes = 4u << 20;

// A copy's own name: 16 hex digits, a dot, a type; never a path.
bool is_copy_name(std::string_view name) {
    // A first dot at 16 proves that the name has the 16 characters checked below. Capital hex
    // digits are refused, so the names add() makes must stay lower case or from_json() would drop
    // them at the next start.
    const auto dot = name.find('.');
    if (dot != 16 || name.find_first_of("/\\:") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.begin() + 16,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The list stores bare names and from_json() puts the current folder before them, so the folder
// can move without breaking the list.
std::string copy_name(const std::string& file) {
    const auto slash = file.find_last_of("/\\");
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Uses the reentrant calls, since plain localtime shares one buffer between threads. The Windows
// call takes its arguments in the opposite order.
std::tm local_time(std::int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return local;
}

std::string formatted(std::int64_t time, const char* format) {
    const std::tm local = local_time(time);
    char text[64];
    // strftime returns 0 when the text does not fit, which gives an empty string; the longest
    // format used here takes 16 characters of the 64.
    const std::size_t size = std::strftime(text, sizeof text, format, &local);
    return std::string(text, size);
}

nlohmann::json to_json(const HistoryEntry& entry) {
    return {{"id", entry.id},
            {"picture", copy_name(entry.file)},
            {"category", entry.category},
            {"time", entry.time},
            {"caption", entry.origin.caption},
            {"link", entry.origin.link},
            {"is_file", entry.origin.is_file},
            {"address", entry.origin.address},
            {"names", entry.names}};
}

// Rejects an item that is not an object or has no proper copy name. Any other field that is absent
// or of the wrong type just keeps its default.
std::optional<HistoryEntry> from_json(const nlohmann::json& item, const std::string& folder) {
    if (!item.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::string {
        const auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string picture = text("picture");
    if (!is_copy_name(picture)) return std::nullopt;
    HistoryEntry entry;
    entry.file = joined_path(folder, picture);
    if (const auto it = item.find("id"); it != item.end() && it->is_number_unsigned()) {
        entry.id = it->get<std::uint64_t>();
    }
    if (const auto it = item.find("category"); it != item.end() && it->is_number_integer()) {
        entry.category = it->get<int>();
    }
    if (const auto it = item.find("time"); it != item.end() && it->is_number_integer()) {
        entry.time = it->get<std::int64_t>();
    }
    entry.origin.caption = text("caption");
    entry.origin.link = text("link");
    entry.origin.address = text("address");
    if (const auto it = item.find("is_file"); it != item.end() && it->is_boolean()) {
        entry.origin.is_file = it->get<bool>();
    }
    if (const auto it = item.find("names"); it != item.end() && it->is_array()) {
        for (const auto& name : *it) {
            if (name.is_string()) entry.names.push_back(name.get<std::string>());
        }
    }
    return entry;
}

}  // namespace

std::string local_time_text(std::int64_t time) { return formatted(time, "%Y-%m-%d %H:%M"); }

std::string local_date_text(std::int64_t time) { return formatted(time, "%Y-%m-%d"); }

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

WallpaperHistory::WallpaperHistory(std::string folder, std::size_t length)
    : folder_(std::move(folder)), length_(length) {
    const std::string list = joined_path(folder_, list_name);
    // Without a list this returns before remove_unlisted(), so copies already in the folder stay.
    if (!path_exists(list)) return;
    try {
        const auto document = parse_json(read_whole_file(list, max_history_list_bytes));
        const auto items = document.is_object() ? document.find("entries") : document.end();
        // A damaged list names no copy: they all go.
        if (items != document.end() && items->is_array()) {
            for (const auto& item : *items) {
                auto entry = from_json(item, folder_);
                // An entry whose copy has disappeared is dropped, so the history starts with
                // pictures that can be shown.
                if (entry && is_file(entry->file)) entries_.push_back(std::move(*entry));
                // The list is stored newest first, so stopping here keeps the newest entries;
                // copies named only by the rest go in remove_unlisted().
                if (entries_.size() == length_) break;
            }
        }
    } catch (const FileError&) {
        return;  // unreadable now: an empty history, and its copies left alone
    }
    // Must come after entries_ is filled, since it deletes each copy that no entry names.
    remove_unlisted();
}

HistoryEntry WallpaperHistory::add(const std::string& picture, int category,
                                   const PictureOrigin& origin,
                                   const std::vector<std::string>& names, std::int64_t time) {
    static std::atomic<unsigned> counter{0};
    if (!path_exists(folder_)) create_folders(folder_);
    // Process id and counter keep two additions at once, in this process or another, from writing
    // the same part file: process 1234 starts with "1234-1.tmp".
    PartFile part(joined_path(
        folder_, std::to_string(this_process_id()) + "-" + std::to_string(++counter) + ".tmp"));
    // The copy's final name comes from its content, so it is known only once the whole file has
    // been read; summing while copying saves a second read.
    ContentSum sum;
    std::string head;
    read_file_pieces(picture, [&](const char* data, std::size_t size) {
        // Gathers the first 8 bytes across pieces for picture_extension(): pieces of 3 and 100
        // bytes give 3, then 5 more.
        if (head.size() < 8) head.append(data, std::min<std::size_t>(size, 8 - head.size()));
        sum.add(data, size);
        part.write(data, size);
    });
    part.close();
    HistoryEntry entry{
        0,        joined_path(folder_, sum.hex() + "." + std::string(picture_extension(head))),
        category, time,
        origin,   names};

    std::lock_guard lock(mutex_);
    // Ids go on across restarts because they are stored in the list; an empty list begins again at
    // 1.
    entry.id = entries_.empty() ? 1 : entries_.front().id + 1;
    // A picture shown before keeps its copy; otherwise this one becomes it.
    if (!is_file(entry.file)) part.replace(entry.file);
    // Kept so that a failed write below can put back the entries, including those that fell off
    // the end.
    const std::vector<HistoryEntry> before = entries_;
    entries_.insert(entries_.begin(), entry);
    std::vector<HistoryEntry> gone;
    while (entries_.size() > length_) {
        gone.push_back(std::move(entries_.back()));
        entries_.pop_back();
    }
    try {
        write_list();
    } catch (...) {
        entries_ = before;
        throw;
    }
    // Runs only after the new list is written. A picture shown again shares its copy, so a file is
    // deleted only when no remaining entry names it.
    for (const HistoryEntry& old : gone) {
        const bool still_listed = std::any_of(entries_.begin(), entries_.end(),
                                              [&](const auto& e) { return e.file == old.file; });
        if (!still_listed) remove_file(old.file);
    }
    return entry;
}

std::vector<HistoryEntry> WallpaperHistory::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Entries are matched on all their fields. With A, B, C from newest to oldest, before(A) is B,
// before(C) is nothing, and before(nullopt) is A.
std::optional<HistoryEntry> WallpaperHistory::before(
    const std::optional<HistoryEntry>& entry) const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    const auto at = entry ? std::find(entries_.begin(), entries_.end(), *entry) : entries_.end();
    if (at == entries_.end()) return entries_.front();
    if (at + 1 == entries_.end()) return std::nullopt;
    return *(at + 1);
}

void WallpaperHistory::remove(const HistoryEntry& entry) {
    std::lock_guard lock(mutex_);
    // Matches by file rather than id, so each showing of the picture goes at once. When nothing
    // matches, the file is left alone too, so a path outside the list is not deleted.
    const auto removed = std::erase_if(
        entries_, [&](const HistoryEntry& listed) { return listed.file == entry.file; });
    if (removed == 0) return;
    write_list();
    remove_file(entry.file);
}

// Writes the entries in memory order, which the constructor relies on when it cuts the list to
// length.
void WallpaperHistory::write_list() const {
    nlohmann::json items = nlohmann::json::array();
    for (const HistoryEntry& entry : entries_) items.push_back(to_json(entry));
    const nlohmann::json document = {{"entries", items}};
    write_whole_file(joined_path(folder_, list_name), json_text(document, 1));
}

void WallpaperHistory::remove_unlisted() const {
    std::set<std::string> listed;
    for (const HistoryEntry& entry : entries_) listed.insert(copy_name(entry.file));
    for (const FolderFile& file : files_in(folder_)) {
        if (is_copy_name(file.name) && !listed.contains(file.name)) {
            remove_file(joined_path(folder_, file.name));
        }
        // A part file a crash left behind.
        if (file.name.ends_with(".tmp") && file.age > std::chrono::minutes(10)) {
            // The age limit spares a recent part file, which another process may still be writing.
            remove_file(joined_path(folder_, file.name));
        }
    }
}

}  // namespace wallpaper
