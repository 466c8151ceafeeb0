#include "linux/service_hosts.h"

#include <glib.h>

#include <memory>

namespace wallpaper {
namespace {

bool all_of(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

constexpr const char* name_characters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";

}  // namespace

std::optional<std::string> parse_host(const std::string& value, const std::string& scheme,
                                      std::string& reason) {
    std::string host = value;
    // Blanks around the value are an editor's, not the user's.
    const auto first = host.find_first_not_of(" \t");
    const auto last = host.find_last_not_of(" \t");
    host = first == std::string::npos ? "" : host.substr(first, last - first + 1);
    if (host.empty()) {
        reason = "值是空的";
        return std::nullopt;
    }
    if (const auto marker = host.find("://"); marker != std::string::npos) {
        if (host.substr(0, marker) != scheme) {
            reason = "这一类图片用 " + scheme + "://，不能用 " + host.substr(0, marker) + "://";
            return std::nullopt;
        }
        host = host.substr(marker + 3);
        const auto slash = host.find('/');
        if (slash != std::string::npos) {
            if (host.substr(slash) != "/") {
                reason = "只能写主机名和端口，不能带路径";
                return std::nullopt;
            }
            host.resize(slash);
        }
    }
    std::string name = host, port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos ||
            !all_of(host.substr(1, close - 1), "0123456789abcdefABCDEF:.")) {
            reason = "IPv6 地址写法不对";
            return std::nullopt;
        }
        name = host.substr(0, close + 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                reason = "地址后面只能跟 :端口";
                return std::nullopt;
            }
            port = rest.substr(1);
            if (port.empty()) port = "-";
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty()) port = "-";
    }
    if (name.empty() || (name.front() != '[' && (!all_of(name, name_characters) ||
                                                 name.front() == '-' || name.front() == '.'))) {
        reason = "主机名只能有字母、数字、点和连字符，不能有空格、路径或其他符号";
        return std::nullopt;
    }
    if (!port.empty()) {
        const bool digits = all_of(port, "0123456789") && port.size() <= 5;
        const long number = digits ? std::stol(port) : 0;
        if (number < 1 || number > 65535) {
            reason = "端口必须是 1 到 65535 之间的数";
            return std::nullopt;
        }
        return name + ":" + std::to_string(number);
    }
    return name;
}

HostSettings read_host_settings(const std::string& ini_file, const ServiceHosts& defaults) {
    HostSettings settings{defaults, {}, {}};
    const std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> file(g_key_file_new(), g_key_file_free);
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file.get(), ini_file.c_str(), G_KEY_FILE_NONE, &error)) {
        const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        std::string why = error ? error->message : "";
        g_clear_error(&error);
        if (!missing) settings.refused.push_back({"", "", "无法读取设置文件：" + why});
        return settings;
    }
    settings.source = ini_file;
    const struct {
        const char* key;
        const char* scheme;
        std::string ServiceHosts::*host;
    } keys[] = {{"host_a", "http", &ServiceHosts::host_a},
                {"host_b", "http", &ServiceHosts::host_b},
                {"host_c", "https", &ServiceHosts::host_c}};
    for (const auto& key : keys) {
        gchar* raw = g_key_file_get_value(file.get(), "services", key.key, nullptr);
        if (!raw) continue;
        const std::string value = raw;
        g_free(raw);
        std::string reason;
        if (auto host = parse_host(value, key.scheme, reason)) {
            settings.hosts.*key.host = *host;
        } else {
            settings.refused.push_back({key.key, value, reason});
        }
    }
    return settings;
}

std::string host_settings_file() {
    return std::string(g_get_user_config_dir()) + "/wallpaper-switcher/wallpaper-switcher.ini";
}

}  // namespace wallpaper
