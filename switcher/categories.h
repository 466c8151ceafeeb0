#pragma once

#include <map>
#include <string>
#include <utility>

#include "switcher/service_hosts.h"

namespace wallpaper {

// Category number (1 to 5) -> (label shown in the window, endpoint URL).
using CategoryTable = std::map<int, std::pair<std::string, std::string>>;

constexpr int category_count = 5;
constexpr int startup_category = 5;

// The table with the given hosts ("name" or "name:port").
CategoryTable make_category_table(const std::string& host_a, const std::string& host_b,
                                  const std::string& host_c);

CategoryTable make_category_table(const ServiceHostNames& hosts);

// The program's table, with the hosts chosen at build time.
CategoryTable default_category_table();

}  // namespace wallpaper
