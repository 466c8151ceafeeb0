#pragma once

#include <map>
#include <string>
#include <vector>

// The loopback server's stand-ins for Bing's image archive
// (/HPImageArchive.aspx) and Wallhaven's search (/api/v1/search): answers
// shaped as the real services send them, whose pictures are on the same
// server, and the ways such an answer can be wrong.
namespace wallpaper::testing {

enum class ApiFault {
    none,
    too_many,       // 429, with the server's Retry-After if one is set
    unavailable,    // 503, likewise
    not_json,       // 200 with an HTML page
    missing_path,   // a result without its picture (Bing urlbase, Wallhaven path)
    wrong_type,     // Bing: a number as urlbase; Wallhaven: meta.last_page as text
    http_picture,   // Bing: urlbase with a scheme; Wallhaven: a path in plain http
    host_path,      // a picture on "//other-host.invalid/...", without a scheme
    empty_list,     // no results at all
    oversize,       // a valid answer padded past 1 MiB
    foreign_host,   // Wallhaven: pictures on an https host that is not the API's
    one_bad_entry,  // Wallhaven: the first result of each page has no picture
};

const char* api_fault_name(ApiFault fault);
ApiFault api_fault_from_name(const std::string& name);  // throws std::invalid_argument

struct PublicApiSettings {
    ApiFault fault = ApiFault::none;
    int bing_days = 16;          // how many days the archive knows
    int bing_newest = 100;       // the newest day's number; one more is a new day
    int wallhaven_results = 60;  // results of the search in all, 24 a page
};

inline constexpr int wallhaven_per_page = 24;

// An API request as the server read it.
struct ApiRequest {
    std::string path;
    std::multimap<std::string, std::string> params;  // decoded
    std::string target;                              // as sent
};

bool is_api_path(const std::string& path);
// The pictures the answers point to: /th?id=... (Bing), /full/... (Wallhaven).
bool is_public_picture_path(const std::string& path);

struct ApiAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The answer to `request`; `origin` is this server ("https://localhost:1234"),
// `new_seed` the seed of a search that names none.
ApiAnswer public_api_answer(const PublicApiSettings& settings, const ApiRequest& request,
                            const std::string& origin, const std::string& new_seed);

// Bing's urlbase of day `number`, as the answers give it.
std::string bing_urlbase(int number);

}  // namespace wallpaper::testing
