#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// Reading what a public picture service answered: its JSON, the fields a
// source needs, the addresses in it. A bad answer is a SourceError whose
// text, in Chinese, names the source and what was wrong.
namespace wallpaper {

class PublicAnswer {
public:
    // `source`: the source's name as the user knows it ("必应每日图片").
    explicit PublicAnswer(std::string_view source) : source_(source) {}

    // The answer as JSON; refused when it is not, or is not an object.
    nlohmann::json parse(std::string_view text) const;

    // Field `name` of `object`, which must be there with that type.
    const nlohmann::json& array(const nlohmann::json& object, const char* name) const;
    const nlohmann::json& object(const nlohmann::json& object, const char* name) const;
    const std::string& text(const nlohmann::json& object, const char* name) const;
    long long number(const nlohmann::json& object, const char* name) const;

    // Refuses the answer with `reason`.
    [[noreturn]] void refuse(const std::string& reason) const;

private:
    const nlohmann::json& field(const nlohmann::json& object, const char* name) const;

    std::string source_;
};

// "scheme://host[:port]/path?query" with scheme `scheme`, a plain host, and
// only characters a URL may carry as they are (no blanks, controls, "#",
// "\" or bytes past ASCII), so nothing in it can change where it leads.
bool is_plain_url(std::string_view url, std::string_view scheme);

// A path on the API's own host: one "/" first (not "//", which names another
// host), then the characters is_plain_url allows.
bool is_plain_path(std::string_view path);

// The scheme of `base` ("https" of "https://cn.bing.com").
std::string_view scheme_of(std::string_view base);

// The host of `url` with its port, if it names one ("cn.bing.com",
// "127.0.0.1:8080"), in lower case; empty when `url` has none.
std::string host_of(std::string_view url);

// An address a picture may be fetched from: https, or the scheme of the API's
// own address (a loopback server in tests answers in plain http); on the
// API's own host or on `picture_host` (the service's picture host), never
// another one.
bool is_picture_url(std::string_view url, std::string_view base,
                    std::string_view picture_host = {});

// A page about the picture that may be shown to the user and opened:
// http or https; empty when the answer's link is anything else.
std::string page_link(std::string_view link);

// `text` percent-encoded as a query value: every byte but letters, digits and
// "-._~" as %XX, so no value adds a parameter or ends the query.
std::string query_value(std::string_view text);

}  // namespace wallpaper
