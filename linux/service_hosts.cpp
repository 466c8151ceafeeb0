/*
 * Builds the service hosts from the user's INI file laid over the given defaults. The raw bytes
 * are decoded to text first, then resolve_hosts gets the values together with the file's path.
 */
#include "linux/service_hosts.h"

#include <glib.h>

#include <fstream>
#include <iterator>

#include "switcher/ini_text.h"

namespace wallpaper {

std::string host_settings_file() {
    return std::string(g_get_user_config_dir()) + "/wallpaper-switcher/wallpaper-switcher.ini";
}

ResolvedHosts read_host_settings(const std::string& ini_file, const ServiceHostNames& defaults) {
    std::vector<HostSource> sources;
    std::ifstream in(ini_file, std::ios::binary);
    // A file that does not open leaves `sources` empty, so resolve_hosts gets just the defaults.
    if (in) {
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        const std::string text = decode_text_file(bytes).text;
        HostSource file{ini_file, {"host_a", "host_b", "host_c"}};
        for (std::size_t i = 0; i < file.keys.size(); ++i) {
            // values[i] must stay paired with keys[i].
            file.values[i] = ini_value(text, "services", file.keys[i]);
        }
        sources.push_back(std::move(file));
    }
    return resolve_hosts(sources, defaults);
}

}  // namespace wallpaper
