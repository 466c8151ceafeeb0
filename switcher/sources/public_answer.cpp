/*
 * Turns a public service's answer into checked values. PublicAnswer::parse yields a JSON object,
 * and the typed getters take fields out of it through field(); whatever does not fit ends in
 * refuse(), which throws, so code after a check can rely on it. The free functions judge, split
 * and encode addresses as plain text and hold no state. is_picture_url and page_link both build on
 * is_plain_url, which keeps the host and character rules in one place.
 */
#include "switcher/sources/public_answer.h"

#include "switcher/files/json_text.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {
namespace {

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_url_character(char c) {
    if (is_alnum(c)) return true;
    constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?%";
    return allowed.find(c) != std::string_view::npos;
}

bool all_url_characters(std::string_view text) {
    for (const char c : text) {
        if (!is_url_character(c)) return false;
    }
    return true;
}

// A host name or IPv4 address with an optional port: no user, no path.
bool is_plain_host(std::string_view host) {
    // Without a colon, substr(0, npos) takes the whole text as the name. "user@host" fails on the
    // "@", and an IPv6 address fails on its "[".
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty()) return false;
    for (const char c : name) {
        if (!is_alnum(c) && c != '-' && c != '.') return false;
    }
    if (colon == std::string_view::npos) return true;
    // Only the first colon splits, so "a:1:2" leaves "1:2" as the port and is refused by the digit
    // check.
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string type_name(const nlohmann::json& value) { return value.type_name(); }

}  // namespace

nlohmann::json PublicAnswer::parse(std::string_view text) const {
    // No exceptions: a broken answer is told apart below, in Chinese.
    nlohmann::json answer = parse_json(text);
    // parse_json reports broken text as a discarded value, so this test has to come before the
    // value is used.
    if (answer.is_discarded()) refuse("回答不是 JSON");
    if (!answer.is_object()) refuse("回答不是 JSON 对象");
    return answer;
}

// The reference points into `object`, as do those the getters return, so the parsed answer must
// outlive them. A field that is present but null passes here and is refused by the getter's type
// check.
const nlohmann::json& PublicAnswer::field(const nlohmann::json& object, const char* name) const {
    // Without this test, find() on a list entry that is no object would report the field as
    // missing and hide the real cause.
    if (!object.is_object()) refuse("“" + std::string(name) + "”所在的不是对象");
    const auto it = object.find(name);
    if (it == object.end()) refuse("缺少“" + std::string(name) + "”");
    return *it;
}

const nlohmann::json& PublicAnswer::array(const nlohmann::json& object, const char* name) const {
    const nlohmann::json& value = field(object, name);
    if (!value.is_array()) {
        refuse("“" + std::string(name) + "”应是列表，却是 " + type_name(value));
    }
    return value;
}

const nlohmann::json& PublicAnswer::object(const nlohmann::json& object, const char* name) const {
    const nlohmann::json& value = field(object, name);
    if (!value.is_object()) {
        refuse("“" + std::string(name) + "”应是对象，却是 " + type_name(value));
    }
    return value;
}

const std::string& PublicAnswer::text(const nlohmann::json& object, const char* name) const {
    const nlohmann::json& value = field(object, name);
    if (!value.is_string()) {
        refuse("“" + std::string(name) + "”应是文字，却是 " + type_name(value));
    }
    return value.get_ref<const std::string&>();
}

long long PublicAnswer::number(const nlohmann::json& object, const char* name) const {
    const nlohmann::json& value = field(object, name);
    // A number written with a fraction, such as 3.0, is stored as floating point and refused here.
    if (!value.is_number_integer()) {
        refuse("“" + std::string(name) + "”应是整数，却是 " + type_name(value));
    }
    return value.get<long long>();
}

void PublicAnswer::refuse(const std::string& reason) const {
    throw SourceError(source_ + "的回答无法使用：" + reason);
}

bool is_plain_url(std::string_view url, std::string_view scheme) {
    if (scheme.empty() || !url.starts_with(scheme) ||
        !url.substr(scheme.size()).starts_with("://")) {
        return false;
    }
    const std::string_view rest = url.substr(scheme.size() + 3);
    const auto slash = rest.find_first_of("/?");
    if (!is_plain_host(rest.substr(0, slash))) return false;
    return slash == std::string_view::npos || all_url_characters(rest.substr(slash));
}

bool is_plain_path(std::string_view path) {
    return path.starts_with('/') && !path.starts_with("//") && all_url_characters(path);
}

std::string_view scheme_of(std::string_view base) {
    const auto end = base.find("://");
    return end == std::string_view::npos ? std::string_view() : base.substr(0, end);
}

// Only splits and lowers the case; nothing is checked, so text from an answer should pass
// is_plain_url first, as in is_picture_url.
std::string host_of(std::string_view url) {
    const auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string host(rest);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return host;
}

bool is_picture_url(std::string_view url, std::string_view base, std::string_view picture_host) {
    if (!is_plain_url(url, "https") && !is_plain_url(url, scheme_of(base))) return false;
    const std::string host = host_of(url);
    // Hosts must be equal in full, port included: a subdomain of the API's host does not match.
    // picture_host is compared as given, so it has to be in lower case.
    return host == host_of(base) || (!picture_host.empty() && host == picture_host);
}

std::string page_link(std::string_view link) {
    if (is_plain_url(link, "https") || is_plain_url(link, "http")) return std::string(link);
    return {};
}

std::string query_value(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // char may be signed; without the cast a byte past ASCII could give a negative index
            // into hex. The byte 0xC3 becomes "%C3", and "&" becomes "%26".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

}  // namespace wallpaper
