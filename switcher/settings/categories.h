#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "switcher/settings/service_hosts.h"

namespace wallpaper {

// Where a category takes its pictures from.
enum class SourceKind {
    service,    // the category's endpoint on picture service A, B or C
    folder,     // a folder of the user's own (local or a network share)
    bing,       // Bing's pictures of the day
    wallhaven,  // a search of Wallhaven's public catalogue
};

// The one table of the five categories: everything else (the switcher, both
// dialogs, the settings readers, the installer's check) takes it from here.
struct Category {
    int number;              // 1 to 5, the order of the switch-category button
    std::string_view label;  // as the window shows it
    // The category's folder in the picture service, and the name of its
    // settings section (INI) or subkey (registry).
    std::string_view key;
    ServiceHost host;               // the picture service that serves it
    std::string_view service_path;  // its endpoint's path on that host
    // The release's source when no host and no source is set.
    SourceKind public_source;
    std::string_view wallhaven_query;       // with public_source wallhaven
    std::string_view wallhaven_categories;  // general, anime, people as three digits
};

inline constexpr std::array<Category, 5> categories = {{
    {1, "影视", "yingshi", ServiceHost::a, "/api/yingshi/img.php", SourceKind::wallhaven, "movies",
     "101"},
    {2, "随机", "suiji", ServiceHost::b, "/1920/1080/", SourceKind::service, "", ""},
    {3, "女神", "nvsheng", ServiceHost::a, "/api/nvsheng/img.php", SourceKind::wallhaven, "women",
     "001"},
    {4, "风景", "fengjing", ServiceHost::a, "/api/fengjing/img.php", SourceKind::bing, "", ""},
    {5, "二次元", "erciyuan", ServiceHost::c, "/img/acg.php", SourceKind::wallhaven, "", "010"},
}};

constexpr int category_count = static_cast<int>(categories.size());
constexpr int startup_category = 5;

// The category numbered `number` (1 to 5); throws std::out_of_range otherwise.
const Category& category(int number);

// The category's endpoint on the given hosts ("name" or "name:port").
std::string service_url(const Category& category, const ServiceHostNames& hosts);

// Category number (1 to 5) -> (label shown in the window, service endpoint URL).
using CategoryTable = std::map<int, std::pair<std::string, std::string>>;

// The table with the given hosts ("name" or "name:port").
CategoryTable make_category_table(const std::string& host_a, const std::string& host_b,
                                  const std::string& host_c);

CategoryTable make_category_table(const ServiceHostNames& hosts);

// The program's table, with the hosts chosen at build time.
CategoryTable default_category_table();

}  // namespace wallpaper
