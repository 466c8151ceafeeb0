#include "switcher/sources/picture_cache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "switcher/files/json_text.h"
#include "switcher/files/whole_file.h"
#include "switcher/history/wallpaper_history.h"
#include "switcher/sources/picture_format.h"

namespace wallpaper {
namespace {

// The program's own file steps throughout: <filesystem> would bring the C++
// library's locale machinery into the static Windows program.

// A copy that nobody has finished for this long was cut short by a crash.
constexpr auto stale_copy_age = std::chrono::minutes(10);
// An origin is a caption and a link; anything larger is not one of ours.
constexpr std::uintmax_t max_origin_file_bytes = 64 * 1024;
constexpr std::size_t name_size = 16;

// Every file of the cache is named "<16 hex digits>.<...>", the digits
// naming the picture's address.
bool is_name(std::string_view name) {
    return name.size() == name_size && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string entry_name(const std::string& name) {
    const auto dot = name.find('.');
    if (dot == std::string::npos || !is_name(std::string_view(name).substr(0, dot))) return {};
    return name.substr(0, dot);
}

std::string name_for(std::string_view address) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (const char c : address) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    static constexpr char hex[] = "0123456789abcdef";
    std::string name(name_size, '0');
    for (std::size_t i = name_size; i-- > 0; hash >>= 4) name[i] = hex[hash & 0x0f];
    return name;
}

// The picture's type from its first bytes, so that the cached file opens as
// what it is.
std::string temp_name(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    return name + "." + std::to_string(this_process_id()) + "-" + std::to_string(++counter) +
           ".tmp";
}

// Writes `bytes`, or the file `from`, under a temporary name in `folder`,
// then moves it over the file `name` there in one step.
void place(const std::string& folder, const std::string& name, const std::string* bytes,
           const std::string* from) {
    PartFile part(joined_path(folder, temp_name(entry_name(name))));
    if (bytes) {
        part.write(bytes->data(), bytes->size());
    } else {
        read_file_pieces(*from,
                         [&](const char* data, std::size_t size) { part.write(data, size); });
    }
    part.close();
    part.replace(joined_path(folder, name));
}

std::string read_small_file(const std::string& path) {
    try {
        return read_whole_file(path, max_origin_file_bytes);
    } catch (const FileError&) {
        return {};
    }
}

// The plain files of `folder` that belong to the cache.
std::vector<FolderFile> cache_files(const std::string& folder) {
    std::vector<FolderFile> files = files_in(folder);
    std::erase_if(files, [](const FolderFile& file) { return entry_name(file.name).empty(); });
    return files;
}

// An entry's origin file, read as JSON; not an object when unreadable.
nlohmann::json read_sidecar(const std::string& path) { return parse_json(read_small_file(path)); }

// Where an entry stands in the order pictures were added: counted by the
// cache itself, so a clock that was wrong once cannot make an entry look
// newest for ever. Entries of an older version, without one, count as oldest.
std::uint64_t sequence_of(const nlohmann::json& sidecar) {
    if (!sidecar.is_object()) return 0;
    const auto it = sidecar.find("sequence");
    return it != sidecar.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// One picture of the cache with its origin file, as trim() weighs it.
struct Entry {
    std::uint64_t sequence = 0;
    std::uintmax_t bytes = 0;
    std::vector<std::string> files;
};

// Every entry of every category in the cache folder `root`, by category
// folder and name; stale temporary files are removed on the way.
std::map<std::string, Entry> scan_entries(const std::string& root) {
    std::map<std::string, Entry> entries;
    for (const Category& category : categories) {
        const std::string folder = joined_path(root, category.key);
        for (const FolderFile& file : cache_files(folder)) {
            const std::string path = joined_path(folder, file.name);
            if (file.name.ends_with(".tmp")) {
                // Another copy may be writing it; only a stale one is junk.
                if (file.age > stale_copy_age) remove_file(path);
                continue;
            }
            Entry& entry = entries[joined_path(folder, entry_name(file.name))];
            entry.bytes += file.size;
            entry.files.push_back(path);
            if (file.name.ends_with(".json")) entry.sequence = sequence_of(read_sidecar(path));
        }
    }
    return entries;
}

// Removes the oldest entries of `entries` (the cache folder `root` as
// scan_entries() found it) until the cache holds at most `max_bytes`.
void trim_entries(const std::string& root, std::uint64_t max_bytes,
                  std::map<std::string, Entry>& entries) {
    std::uintmax_t total = 0;
    // The history's copies count towards the bound, but only the history
    // removes them.
    for (const FolderFile& file : cache_files(joined_path(root, history_folder_name))) {
        total += file.size;
    }
    std::vector<Entry*> oldest_first;
    for (auto& [key, entry] : entries) {
        total += entry.bytes;
        oldest_first.push_back(&entry);
    }
    std::stable_sort(oldest_first.begin(), oldest_first.end(),
                     [](const Entry* a, const Entry* b) { return a->sequence < b->sequence; });
    for (const Entry* entry : oldest_first) {
        if (total <= max_bytes) break;
        // The origin first: a picture left without it (still being copied) is
        // never offered again, and is the first thing the next trim takes.
        std::vector<std::string> files = entry->files;
        std::stable_partition(files.begin(), files.end(),
                              [](const std::string& file) { return file.ends_with(".json"); });
        for (const std::string& file : files) {
            const auto stamp = stamp_file(file);
            if (!stamp) continue;
            if (remove_file(file)) total -= std::min<std::uintmax_t>(total, stamp->size);
        }
    }
}

}  // namespace

PictureCache::PictureCache(std::string folder, std::string_view key, std::uint64_t max_bytes)
    : folder_(std::move(folder)),
      category_folder_(folder_.empty() ? std::string() : joined_path(folder_, key)),
      max_bytes_(max_bytes) {}

std::string PictureCache::add(const std::string& picture, const std::string& address,
                              const PictureOrigin& origin) const {
    if (folder_.empty()) throw FileError("no cache folder");
    create_folders(category_folder_);
    const std::string head = read_file_head(picture, 8);
    const std::string name = name_for(address);
    const std::string file = name + "." + std::string(picture_extension(head));
    // The picture first: an origin is only ever beside a whole picture.
    place(category_folder_, file, nullptr, &picture);
    // One scan finds the last sequence and, with the new origin added below,
    // what the bound weighs: reading every origin file is most of an add's cost.
    std::map<std::string, Entry> entries = scan_entries(folder_);
    std::uint64_t last = 0;
    for (const auto& [key, entry] : entries) {
        last = std::max(last, entry.sequence);
    }
    const nlohmann::json sidecar = {{"picture", file},
                                    {"caption", origin.caption},
                                    {"link", origin.link},
                                    {"address", address},
                                    {"sequence", last + 1}};
    // Captions come from the services: a byte that is not UTF-8 is replaced,
    // not a reason to fail.
    const std::string text = json_text(sidecar, 2);
    place(category_folder_, name + ".json", &text, nullptr);
    Entry& added = entries[joined_path(category_folder_, name)];
    added.sequence = last + 1;
    const std::string sidecar_path = joined_path(category_folder_, name + ".json");
    if (std::find(added.files.begin(), added.files.end(), sidecar_path) == added.files.end()) {
        added.files.push_back(sidecar_path);
    }
    added.bytes += text.size();  // an origin replaced counts twice: at most a trim too early
    trim_entries(folder_, max_bytes_, entries);
    return name;
}

namespace {

// The entry of the origin file `sidecar_path` in `folder`, if it and its
// picture are whole and its own.
std::optional<std::pair<std::uint64_t, CachedPicture>> read_entry(const std::string& folder,
                                                                  const std::string& sidecar_name) {
    const std::string name = entry_name(sidecar_name);
    const auto sidecar = read_sidecar(joined_path(folder, sidecar_name));
    if (!sidecar.is_object()) return std::nullopt;
    const auto field = [&](const char* key) -> std::string {
        const auto it = sidecar.find(key);
        return it != sidecar.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string file = field("picture");
    // Only a file of this entry, in this folder.
    if (!file.starts_with(name + ".") || file.find_first_of("/\\:") != std::string::npos) {
        return std::nullopt;
    }
    const std::string picture = joined_path(folder, file);
    if (!stamp_file(picture)) return std::nullopt;
    PictureOrigin origin{field("caption"), field("link"), false};
    return std::pair{sequence_of(sidecar),
                     CachedPicture{name, picture, std::move(origin), field("address")}};
}

}  // namespace

std::vector<CachedPicture> PictureCache::pictures() const {
    if (folder_.empty()) return {};
    std::vector<std::pair<std::uint64_t, CachedPicture>> found;
    for (const FolderFile& file : cache_files(category_folder_)) {
        if (!file.name.ends_with(".json")) continue;
        if (auto read = read_entry(category_folder_, file.name)) found.push_back(std::move(*read));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CachedPicture> result;
    for (auto& [sequence, picture] : found) result.push_back(std::move(picture));
    return result;
}

std::optional<CachedPicture> PictureCache::find(const std::string& address) const {
    if (folder_.empty()) return std::nullopt;
    auto read = read_entry(category_folder_, name_for(address) + ".json");
    if (!read || read->second.address != address) return std::nullopt;
    return std::move(read->second);
}

void PictureCache::remove(const std::string& name) const {
    if (folder_.empty() || !is_name(name)) return;
    for (const FolderFile& file : cache_files(category_folder_)) {
        if (entry_name(file.name) == name) remove_file(joined_path(category_folder_, file.name));
    }
}

void PictureCache::trim() const {
    if (folder_.empty()) return;
    std::map<std::string, Entry> entries = scan_entries(folder_);
    trim_entries(folder_, max_bytes_, entries);
}

std::string picture_address(const std::string& address, const std::string& picture) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
    read_file_pieces(picture, [&hash](const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
        }
    });
    return address + "#" + std::to_string(hash);
}

std::optional<Picture> CachedTurns::take(PictureFetcher& fetcher, std::exception_ptr failure) {
    std::vector<CachedPicture> pictures = cache_.pictures();
    {
        std::lock_guard lock(mutex_);
        if (pictures.size() > 1) {
            std::erase_if(pictures, [&](const CachedPicture& p) { return p.name == last_given_; });
        }
        std::shuffle(pictures.begin(), pictures.end(), random_);
    }
    for (CachedPicture& picture : pictures) {
        try {
            PartFile part = fetcher.copy_file(picture.path);
            given(picture.name);
            return Picture{std::move(part), std::move(picture.origin), failure};
        } catch (const NotAPictureError&) {
            cache_.remove(picture.name);  // broken: never offered again
        } catch (const FileError&) {
            // Removed meanwhile (the cache trimmed): another one will do.
        }
    }
    return std::nullopt;
}

void CachedTurns::given(std::string name) {
    std::lock_guard lock(mutex_);
    last_given_ = std::move(name);
}

}  // namespace wallpaper
