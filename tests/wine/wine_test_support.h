#pragma once

// What the Windows tests run by run_under_wine.sh share: the environment the
// script hands over (server ports, CA), the server's control paths, files.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace wallpaper::testing {

inline std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

inline std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

inline std::string http_host() { return "localhost:" + env("WALLPAPER_TEST_HTTP_PORT"); }
inline std::string https_host() { return "localhost:" + env("WALLPAPER_TEST_HTTPS_PORT"); }

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A GET on the server's control paths, through the client under test.
inline std::string control(const std::string& what) {
    std::string body;
    const HttpResponse response =
        http_get("http://" + http_host() + "/_control/" + what, {},
                 [&](const char* data, std::size_t size) { body.append(data, size); });
    if (response.status != 200) throw std::runtime_error("control " + what + " refused");
    return body;
}

// The names in `folder`, sorted.
inline std::vector<std::wstring> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().wstring());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace wallpaper::testing
