#pragma once

#include <optional>
#include <string>
#include <vector>

#include "switcher/categories.h"

// The picture services' hosts, as the user names them in
// $XDG_CONFIG_HOME/wallpaper-switcher/wallpaper-switcher.ini:
//
//   [services]
//   host_a=pictures.lan
//   host_b=192.168.1.20:8080
//   host_c=[fd00::2]:8443
//
// A missing file or key keeps the host the program was built with.
namespace wallpaper {

struct ServiceHosts {
    std::string host_a, host_b, host_c;
};

// A value refused, for the message the user sees.
struct RefusedHost {
    std::string key;     // "host_a", ...
    std::string value;   // as written
    std::string reason;  // in Chinese
};

struct HostSettings {
    ServiceHosts hosts;
    std::string source;  // the file read, or empty when there was none
    std::vector<RefusedHost> refused;
};

// "name", "name:port", "[v6]:port", or a URL with the category's own scheme
// and no path ("http://name:port/"), which users paste. Returns the host
// ("name:port"), or nothing with `reason` set.
std::optional<std::string> parse_host(const std::string& value, const std::string& scheme,
                                      std::string& reason);

// The file's values over `defaults`; a refused value keeps its default.
HostSettings read_host_settings(const std::string& ini_file, const ServiceHosts& defaults);

// The settings file of this user.
std::string host_settings_file();

}  // namespace wallpaper
