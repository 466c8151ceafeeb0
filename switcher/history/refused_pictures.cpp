#include "switcher/history/refused_pictures.h"

#include <nlohmann/json.hpp>

#include "platform/file_steps.h"
#include "switcher/files/json_text.h"
#include "switcher/files/whole_file.h"

namespace wallpaper {
namespace {

// A list of a few thousand names; anything far larger is not ours.
constexpr std::size_t max_refused_list_bytes = 8u << 20;

std::string fnv_hex(std::uint64_t sum) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (std::size_t i = text.size(); i-- > 0; sum >>= 4) text[i] = hex[sum & 0x0f];
    return text;
}

// The last part of an address's path, without its query.
std::string_view address_file(std::string_view address) {
    address = address.substr(0, address.find_first_of("?#"));
    const auto slash = address.rfind('/');
    return slash == std::string_view::npos ? address : address.substr(slash + 1);
}

// Wallhaven's pictures are ".../wallhaven-<id>.<type>".
std::string wallhaven_id(std::string_view address) {
    std::string_view file = address_file(address);
    if (!file.starts_with("wallhaven-")) return {};
    file.remove_prefix(10);
    return std::string(file.substr(0, file.find('.')));
}

// Bing's pictures are "/th?id=<day's name>_<size>.jpg"; the day is the same
// picture in every size.
std::string bing_day(std::string_view address) {
    const auto at = address.find("/th?id=");
    if (at == std::string_view::npos) return {};
    std::string_view day = address.substr(at + 7);
    day = day.substr(0, day.find('&'));
    for (const std::string_view size : {"_UHD.jpg", "_1920x1080.jpg"}) {
        if (day.ends_with(size)) day.remove_suffix(size.size());
    }
    return std::string(day);
}

}  // namespace

void ContentSum::add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        sum_ = (sum_ ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
}

std::string ContentSum::hex() const { return fnv_hex(sum_); }

std::string file_sum(const std::string& path) {
    ContentSum sum;
    read_file_pieces(path, [&](const char* data, std::size_t size) { sum.add(data, size); });
    return sum.hex();
}

std::vector<std::string> picture_names(const PictureOrigin& origin, const std::string& sum,
                                       std::uint64_t size) {
    std::vector<std::string> names{"picture:" + sum};
    if (origin.is_file && !origin.link.empty()) {
        names.push_back("file:" + std::to_string(size) + ":" + origin.link);
    }
    if (!origin.address.empty()) {
        if (const std::string id = wallhaven_id(origin.address); !id.empty()) {
            names.push_back("wallhaven:" + id);
        }
        if (const std::string day = bing_day(origin.address); !day.empty()) {
            names.push_back("bing:" + day);
        }
        // The picture cache names each picture by its address the same way.
        ContentSum name;
        name.add(origin.address.data(), origin.address.size());
        names.push_back("cache:" + name.hex());
    }
    return names;
}

RefusedPictures::RefusedPictures(std::string file) : file_(std::move(file)) {
    if (file_.empty() || !path_exists(file_)) return;
    try {
        const auto list = parse_json(read_whole_file(file_, max_refused_list_bytes));
        const auto refused = list.is_object() ? list.find("refused") : list.end();
        if (refused == list.end() || !refused->is_array()) return;
        for (const auto& name : *refused) {
            if (name.is_string()) names_.insert(name.get<std::string>());
        }
    } catch (const FileError&) {
        // Unreadable now: nothing refused this session, and the file is left
        // as it is until the next refusal writes it.
    }
}

bool RefusedPictures::refused(const std::vector<std::string>& names) const {
    std::lock_guard lock(mutex_);
    for (const std::string& name : names) {
        if (names_.contains(name)) return true;
    }
    return false;
}

void RefusedPictures::refuse(const std::vector<std::string>& names) {
    // Held through the write, so a later list never loses to an earlier one.
    std::lock_guard lock(mutex_);
    names_.insert(names.begin(), names.end());
    if (file_.empty()) return;
    nlohmann::json list = {{"refused", nlohmann::json::array()}};
    for (const std::string& name : names_) list["refused"].push_back(name);
    if (const auto slash = file_.find_last_of("/\\"); slash != std::string::npos && slash > 0) {
        const std::string folder = file_.substr(0, slash);
        if (!path_exists(folder)) create_folders(folder);
    }
    write_whole_file(file_, json_text(list, 1));
}

std::size_t RefusedPictures::size() const {
    std::lock_guard lock(mutex_);
    return names_.size();
}

}  // namespace wallpaper
