/*
 * Builds the answers of the two search APIs from the settings, the request, the server's origin
 * and a seed. It keeps no state, so equal inputs give equal answers. public_api_answer first deals
 * with the faults that replace the whole answer, then lets the request's path pick the Bing or the
 * Wallhaven builder. The builders damage single fields as the fault asks, and the padding of an
 * oversized answer is added last, to the finished text.
 */
#include "tests/support/public_services.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace wallpaper::testing {
namespace {

using nlohmann::json;

// Both name lookups scan this table, so an enumerator left out would read as "unknown" and could
// not be chosen by name. The size must match the entries: spare ones would hold a null name.
constexpr std::array<std::pair<ApiFault, const char*>, 12> kApiFaultNames{{
    {ApiFault::none, "none"},
    {ApiFault::too_many, "too_many"},
    {ApiFault::unavailable, "unavailable"},
    {ApiFault::not_json, "not_json"},
    {ApiFault::missing_path, "missing_path"},
    {ApiFault::wrong_type, "wrong_type"},
    {ApiFault::http_picture, "http_picture"},
    {ApiFault::host_path, "host_path"},
    {ApiFault::empty_list, "empty_list"},
    {ApiFault::oversize, "oversize"},
    {ApiFault::foreign_host, "foreign_host"},
    {ApiFault::one_bad_entry, "one_bad_entry"},
}};

// A value that does not start with a number, or is too large for int, makes stoi throw and gives
// the fallback. Text after the number is ignored: "8x" is 8.
int int_param(const ApiRequest& request, const char* name, int fallback) {
    const auto it = request.params.find(name);
    if (it == request.params.end()) return fallback;
    try {
        return std::stoi(it->second);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string param(const ApiRequest& request, const char* name) {
    const auto it = request.params.find(name);
    return it == request.params.end() ? std::string() : it->second;
}

// "http://localhost:1234" for "https://localhost:1234".
std::string plain_http(const std::string& origin) {
    return origin.starts_with("https://") ? "http://" + origin.substr(8) : origin;
}

std::string yyyymmdd(int days_back) {
    using namespace std::chrono;
    // Counted from a fixed day, so the dates do not depend on the clock. sys_days carries over
    // month and year ends: 0 gives 20260131, 31 gives 20251231.
    const year_month_day date{sys_days{2026y / January / 31} - days{days_back}};
    char text[9];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

json bing_images(const PublicApiSettings& settings, const ApiRequest& request,
                 const std::string& origin) {
    // Like the archive: at most 8 days a request, from idx days back.
    const int first = std::max(0, int_param(request, "idx", 0));
    const int count = std::clamp(int_param(request, "n", 1), 1, 8);
    json images = json::array();
    // Stops at the oldest day known: with idx=14, n=8 and bing_days 16 it gives days 14 and 15,
    // and idx=16 gives an empty list.
    for (int back = first; back < std::min(first + count, settings.bing_days); ++back) {
        // With newest 100, 14 days back is number 86. Raising bing_newest by one renumbers the
        // entries but leaves their dates alone.
        const int number = settings.bing_newest - back;
        std::string urlbase = bing_urlbase(number);
        json image = {
            {"startdate", yyyymmdd(back + 1)},
            {"enddate", yyyymmdd(back)},
            {"url", urlbase + "_1920x1080.jpg&rf=LaDigue_1920x1080.jpg&pid=hp"},
            {"urlbase", urlbase},
            {"copyright", "第 " + std::to_string(number) + " 天的风景，某地 (© 摄影师/图片社)"},
            {"copyrightlink", "https://www.bing.com/search?q=day" + std::to_string(number)},
            {"title", "第 " + std::to_string(number) + " 天"},
            {"hsh", "hash" + std::to_string(number)},
        };
        // These faults touch urlbase alone; url keeps its normal value. foreign_host and
        // one_bad_entry have no case here, so Bing's answer is then the normal one.
        switch (settings.fault) {
            case ApiFault::missing_path:
                image.erase("urlbase");
                break;
            case ApiFault::wrong_type:
                image["urlbase"] = number;
                break;
            case ApiFault::http_picture:
                image["urlbase"] = plain_http(origin) + urlbase;
                break;
            case ApiFault::host_path:
                image["urlbase"] = "//other-host.invalid" + urlbase;
                break;
            default:
                break;
        }
        images.push_back(std::move(image));
    }
    if (settings.fault == ApiFault::empty_list) images = json::array();
    return {{"images", std::move(images)},
            {"tooltips", {{"loading", "正在加载..."}, {"next", "下一个图像"}}}};
}

json wallhaven_search(const PublicApiSettings& settings, const ApiRequest& request,
                      const std::string& origin, const std::string& new_seed) {
    const int page = std::max(1, int_param(request, "page", 1));
    // Tested by presence, not by emptiness, so a seed sent empty stays empty. It goes back in
    // meta, where a client can take it to ask for further pages of the same search.
    const std::string seed = request.params.count("seed") ? param(request, "seed") : new_seed;
    const int total = settings.fault == ApiFault::empty_list ? 0 : settings.wallhaven_results;
    // Rounded up: 60 results at 24 a page give (60 + 23) / 24 = 3. With no results the division
    // gives 0, which max raises to 1.
    const int last_page = std::max(1, (total + wallhaven_per_page - 1) / wallhaven_per_page);
    json data = json::array();
    // i counts over the whole search: page 3 of 60 results runs from 48 to 59, and page 4 would
    // start at 72, past the end, so its data is empty.
    for (int i = (page - 1) * wallhaven_per_page; i < std::min(page * wallhaven_per_page, total);
         ++i) {
        // A new seed gives new ids and so new picture paths. With seed "abc", page 2 starts with
        // abcp2n24.
        const std::string id = seed + "p" + std::to_string(page) + "n" + std::to_string(i);
        json result = {
            {"id", id},
            {"url", origin + "/w/" + id},
            {"short_url", origin + "/" + id},
            {"purity", "sfw"},
            {"category", "general"},
            {"dimension_x", 3840},
            {"dimension_y", 2160},
            {"resolution", "3840x2160"},
            {"file_size", 1234567},
            {"file_type", "image/bmp"},
            {"path", origin + "/full/" + id + ".bmp"},
            {"thumbs", {{"large", origin + "/th/lg/" + id + ".jpg"}}},
        };
        switch (settings.fault) {
            case ApiFault::missing_path:
                result.erase("path");
                break;
            case ApiFault::http_picture:
                result["path"] = plain_http(origin) + "/full/" + id + ".bmp";
                break;
            case ApiFault::host_path:
                result["path"] = "//other-host.invalid/full/" + id + ".bmp";
                break;
            case ApiFault::foreign_host:
                result["path"] = "https://127.0.0.1:1/full/" + id + ".bmp";
                break;
            case ApiFault::one_bad_entry:
                // data is empty only while the page's first entry is built, since each entry is
                // pushed after this switch.
                if (data.empty()) result.erase("path");
                break;
            default:
                break;
        }
        data.push_back(std::move(result));
    }
    json meta = {{"current_page", page},           {"last_page", last_page},
                 {"per_page", wallhaven_per_page}, {"total", total},
                 {"query", param(request, "q")},   {"seed", seed}};
    if (settings.fault == ApiFault::wrong_type) meta["last_page"] = std::to_string(last_page);
    return {{"data", std::move(data)}, {"meta", std::move(meta)}};
}

}  // namespace

const char* api_fault_name(ApiFault fault) {
    for (const auto& [value, name] : kApiFaultNames) {
        if (value == fault) return name;
    }
    return "unknown";
}

ApiFault api_fault_from_name(const std::string& name) {
    for (const auto& [value, known] : kApiFaultNames) {
        if (name == known) return value;
    }
    throw std::invalid_argument("unknown API fault name: " + name);
}

bool is_api_path(const std::string& path) {
    return path == "/HPImageArchive.aspx" || path == "/api/v1/search";
}

bool is_public_picture_path(const std::string& path) {
    // 6 is the length of "/full/", so the bare folder does not count. Bing's picture id is in the
    // query, which leaves /th as the whole path.
    return path == "/th" || (path.starts_with("/full/") && path.size() > 6);
}

std::string bing_urlbase(int number) {
    // Day 100 gives /th?id=OHR.Day100_ZH-CN1000000100.
    return "/th?id=OHR.Day" + std::to_string(number) + "_ZH-CN" +
           std::to_string(1'000'000'000 + number);
}

ApiAnswer public_api_answer(const PublicApiSettings& settings, const ApiRequest& request,
                            const std::string& origin, const std::string& new_seed) {
    switch (settings.fault) {
        case ApiFault::too_many:
            return {429, "application/json", R"({"error":"Too Many Requests"})"};
        case ApiFault::unavailable:
            return {503, "text/html", "<html><body>Service Unavailable</body></html>"};
        case ApiFault::not_json:
            return {200, "text/html; charset=utf-8",
                    "<!DOCTYPE html><html><body>Welcome</body></html>"};
        default:
            break;
    }
    // Every path but Bing's gets the Wallhaven answer, so callers should check is_api_path first.
    json answer = request.path == "/HPImageArchive.aspx"
                      ? bing_images(settings, request, origin)
                      : wallhaven_search(settings, request, origin, new_seed);
    std::string body = answer.dump();
    if (settings.fault == ApiFault::oversize) {
        // Still valid JSON: only the size is wrong.
        body.pop_back();
        // pop_back took the closing brace, and the object already has members, so a comma can
        // follow. The padding alone is 1 MiB, which puts the body above that.
        body += ",\"padding\":\"" + std::string(std::size_t{1} << 20, 'x') + "\"}";
    }
    return {200, "application/json; charset=utf-8", std::move(body)};
}

}  // namespace wallpaper::testing
