/*
 * Turns what a user wrote for a picture service into a normalised "host" or "host:port", and picks
 * one value per service from an ordered list of sources. parse_host_value trims the text, strips a
 * matching URL scheme, then splits name from port and passes each to its own check. Every refusal
 * goes through refuse_host as a HostValueError. resolve_hosts catches these and turns them into
 * messages for the user, so a bad value costs only its own host and the others are still resolved.
 */
#include "switcher/settings/service_hosts.h"

#include <algorithm>
#include <cctype>

#include "switcher/settings/categories.h"
#include "switcher/settings/setting_text.h"

namespace wallpaper {
namespace {

// Never returns, which lets the code after a failed check rely on it: check_name reads
// label.front() only because an empty label has already thrown.
[[noreturn]] void refuse_host(const std::string& reason) { throw HostValueError(reason); }

bool is_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
}

// Walks the name label by label. For "a..b" the second label starts at the second dot and is
// empty, so it is refused; a leading or trailing dot gives an empty label in the same way. An IPv4
// address passes as four labels of digits.
void check_name(std::string_view name) {
    if (name.empty()) refuse_host("缺少主机名");
    if (name.size() > 253) refuse_host("主机名超过 253 个字符");
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) refuse_host("主机名中有空的一段（两个点相连，或以点开头、结尾）");
        if (label.size() > 63) refuse_host("主机名中的一段超过 63 个字符");
        if (!std::all_of(label.begin(), label.end(), is_name_char)) {
            refuse_host("主机名只能由英文字母、数字、连字符和点组成");
        }
        if (label.front() == '-' || label.back() == '-')
            refuse_host("主机名的一段不能以连字符开头或结尾");
        if (dot == std::string_view::npos) return;
        start = dot + 1;
    }
}

void check_ipv6(std::string_view address) {
    // Only the form is checked here; the system parses the address itself.
    const bool form = !address.empty() && address.size() <= 45 &&
                      std::count(address.begin(), address.end(), ':') >= 2 &&
                      std::all_of(address.begin(), address.end(),
                                  [](char c) { return is_hex(c) || c == ':' || c == '.'; });
    if (!form) refuse_host("方括号中不是 IPv6 地址");
}

unsigned parse_port(std::string_view port) {
    if (port.empty()) refuse_host("冒号后面缺少端口号");
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) {
        refuse_host("端口“" + std::string(port) + "”不是数字");
    }
    // Leading zeros go before the length is tested, so "0008443" counts as four digits and gives
    // 8443. A port of zeros only becomes "0" and fails the range check below.
    const auto significant = port.find_first_not_of('0');
    const std::string_view digits =
        significant == std::string_view::npos ? std::string_view("0") : port.substr(significant);
    // More than five digits are never converted, since std::stoul throws its own exception on a
    // number too large for it, and callers expect HostValueError.
    const unsigned number =
        digits.size() > 5 ? 0 : static_cast<unsigned>(std::stoul(std::string(digits)));
    if (number < 1 || number > 65535 || digits.size() > 5) {
        refuse_host("端口 " + std::string(port) + " 不在 1 到 65535 之间");
    }
    return number;
}

}  // namespace

std::string_view host_scheme(ServiceHost host) { return host == ServiceHost::c ? "https" : "http"; }

std::string host_categories(ServiceHost host) {
    std::string labels;
    for (const Category& category : categories) {
        if (category.host != host) continue;
        if (!labels.empty()) labels += "、";
        labels += category.label;
    }
    return labels;
}

std::string parse_host_value(std::string_view value, ServiceHost host) {
    std::string_view rest = trimmed(value);
    if (rest.empty()) refuse_host("值是空的");
    for (const char c : rest) {
        // Compared as unsigned: where char is signed, UTF-8 bytes would be negative and be
        // reported as blanks or control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20) refuse_host("中间有空格或控制字符");
        if (byte >= 0x7f) refuse_host("含有英文字母、数字和符号以外的字符");
    }

    // Users paste URLs: one of the host's own scheme, without a path, stands
    // for its host.
    if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
        const std::string scheme = ascii_lower(rest.substr(0, separator));
        const std::string_view own = host_scheme(host);
        if (scheme != own) {
            refuse_host("这项服务要用 " + std::string(own) + "://，不是“" + scheme + "://”");
        }
        rest.remove_prefix(separator + 3);
        if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
            if (rest.substr(slash) != "/") {
                refuse_host("网址带有路径“" + std::string(rest.substr(slash)) +
                            "”，这里只填主机名（和端口）");
            }
            rest = rest.substr(0, slash);
        }
    } else if (rest.find('/') != std::string_view::npos) {
        refuse_host("含有“/”，这里只填主机名（和端口），不要路径");
    }
    for (const char c : rest) {
        if (c == '?' || c == '#' || c == '@' || c == '\\' || c == '%') {
            refuse_host(std::string("含有不能出现在主机名中的字符“") + c + "”");
        }
    }

    std::string name;
    std::optional<std::string_view> port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) refuse_host("IPv6 地址缺少“]”");
        // The check sees the address without brackets, while the name keeps them. In "[::1]:80"
        // the closing bracket is at 4, so three characters from 1 give "::1" and the name is
        // "[::1]".
        check_ipv6(rest.substr(1, close - 1));
        name = ascii_lower(rest.substr(0, close + 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse_host("“]”后面只能是“:端口”");
            port = after.substr(1);
        }
    } else {
        const auto colon = rest.find(':');
        // Without brackets, a second colon leaves it unclear where an address ends and a port
        // begins, so the text is refused rather than split.
        if (colon != std::string_view::npos &&
            rest.find(':', colon + 1) != std::string_view::npos) {
            refuse_host("冒号太多；IPv6 地址要写在方括号里，例如 [fd00::2]:8443");
        }
        check_name(rest.substr(0, colon));
        name = ascii_lower(rest.substr(0, colon));
        // The built-in placeholders name no server: with one the wallpaper
        // would quietly stop changing.
        if (name == "invalid" || name.ends_with(".invalid")) {
            refuse_host("“" + name + "”是占位名称，不是真的服务器；请填图片服务的主机名");
        }
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    // An engaged but empty port means a colon with nothing after it, which parse_port refuses;
    // nullopt means no colon, and the name stands alone.
    if (port) {
        name += ':';
        name += std::to_string(parse_port(*port));
    }
    return name;
}

// Checks no syntax, so it can be used on a default that never went through parse_host_value.
// "pics.invalid:8080" is cut at its last colon before the comparison; a bracketed address is left
// whole, as its colons may belong to the address.
bool is_placeholder_host(std::string_view host) {
    // The port, if any, is not part of the name.
    if (const auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
        host = host.substr(0, colon);
    }
    const std::string name = ascii_lower(host);
    return name == "invalid" || name.ends_with(".invalid");
}

ResolvedHosts resolve_hosts(const std::vector<HostSource>& sources,
                            const ServiceHostNames& defaults) {
    // Every host starts at its default and is overwritten only on success.
    ResolvedHosts resolved{defaults, {}, {}};
    for (const ServiceHost host : service_hosts) {
        const auto i = static_cast<std::size_t>(host);
        // The order of sources is their precedence. Only a missing or blank value moves on to the
        // next source; a refused or unreadable one ends the search, so a later source does not
        // silently take over from a setting the user got wrong.
        for (std::size_t s = 0; s < sources.size(); ++s) {
            const HostSource& source = sources[s];
            // A placeholder is no service to name: those categories go on
            // with their default sources.
            const std::string fallback = is_placeholder_host(defaults[i])
                                             ? " 将使用默认的图片来源。"
                                             : " 将使用默认的图片服务 " + defaults[i] + "。";
            // Tested before the value, because a source may hold no value for an entry it could
            // not read, and that would pass for a missing key.
            if (!source.unreadable[i].empty()) {
                resolved.problems.push_back(source.place + " 中的 " + source.keys[i] + " 无效：" +
                                            source.unreadable[i] + "。\n" + host_categories(host) +
                                            fallback);
                break;
            }
            if (!source.values[i] || trimmed(*source.values[i]).empty()) continue;
            try {
                // parse_host_value throws before anything is assigned, so a refused value leaves
                // both the default host and the empty named_by in place.
                resolved.hosts[i] = parse_host_value(*source.values[i], host);
                resolved.named_by[i] = s;
            } catch (const HostValueError& error) {
                resolved.problems.push_back(source.place + " 中的 " + source.keys[i] + " = “" +
                                            *source.values[i] + "” 无效：" + error.what() + "。\n" +
                                            host_categories(host) + fallback);
            }
            break;
        }
    }
    return resolved;
}

}  // namespace wallpaper
