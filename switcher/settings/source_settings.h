#pragma once

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "switcher/settings/categories.h"
#include "switcher/settings/service_hosts.h"

// Where each category takes its pictures from, as the user sets it: the keys
// of a category's settings section, what a valid value is, and which place
// wins.
namespace wallpaper {

// One category's source and what that source needs.
struct CategorySource {
    SourceKind kind = SourceKind::service;
    std::string folder;                // kind folder: the folder's path (UTF-8)
    std::string query;                 // kind wallhaven: the search text
    std::string wallhaven_categories;  // kind wallhaven: general, anime, people ("010")
    // kind bing or wallhaven: the API's address, scheme, host and port only
    // ("https://cn.bing.com"); the program adds the paths.
    std::string base;

    bool operator==(const CategorySource&) const = default;
};
using CategorySources = std::array<CategorySource, 5>;  // by category number - 1

// The settings keys of a category's section.
inline constexpr std::string_view source_key = "source";
inline constexpr std::string_view folder_key = "folder";
inline constexpr std::string_view query_key = "query";
inline constexpr std::string_view categories_key = "categories";
inline constexpr std::string_view base_key = "base";
inline constexpr std::array<std::string_view, 5> source_setting_keys = {
    source_key, folder_key, query_key, categories_key, base_key};

// True for the key whose empty value is a setting of its own: the search,
// where empty means any picture ("留空就不限"), also for a category whose
// default searches words.
constexpr bool key_may_be_empty(std::string_view key) { return key == query_key; }

// "service", "folder", "bing", "wallhaven": the value of the `source` key.
std::string_view source_kind_name(SourceKind kind);
// The source's name as the dialog lists it ("必应每日图片").
std::string_view source_kind_caption(SourceKind kind);
// The public address of the API of bing or wallhaven; empty for the others.
std::string_view public_base(SourceKind kind);

// True when the program was built without host options (the release): then
// the categories without a named host take the public sources of the table.
bool built_with_public_sources();

// The category's source in the release: its public source from the table,
// with the public address and the table's search.
CategorySource public_source(const Category& category);
// The category's endpoint on the picture service.
CategorySource service_source();
// What each category uses when nothing is set: the public sources in the
// release, the picture service in a build with host options.
CategorySources built_in_sources();

// A value that cannot be used; what() says why, in Chinese, for the user.
class SourceValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each key's value, checked; throws SourceValueError. Blanks around a value
// are dropped.
SourceKind parse_source_kind(std::string_view value);
std::string parse_folder_value(std::string_view value);
std::string parse_query_value(std::string_view value);
std::string parse_wallhaven_categories(std::string_view value);
// Whether a source of `kind` reads `key` (folder, query, categories, base).
bool source_uses_key(SourceKind kind, std::string_view key);
// "scheme://host[:port]" with an optional "/"; returned without the "/",
// the scheme and the name lower-cased.
std::string parse_base_value(std::string_view value);

// One place that may set the sources (the INI file, the registry), with what
// it holds for each category: key -> value as read, unchecked. A key that is
// absent is not set there.
struct SourcePlace {
    std::string place;  // as the user would find it
    // The section (INI) or subkey (registry) of a category, as the user
    // would look for it: "[erciyuan]", "...\Sources\erciyuan".
    std::array<std::string, 5> section_names;
    std::array<std::map<std::string, std::string, std::less<>>, 5> values;
    // Per category, key -> why the value there cannot be read as text at all
    // (a registry value of another type), for the user.
    std::array<std::map<std::string, std::string, std::less<>>, 5> unreadable{};
};

// A value a place holds that was refused, for the dialog to show it so that
// the user can mend it there.
struct RefusedValue {
    std::string key;
    std::string text;    // as stored; empty for a value that is no text
    std::string reason;  // in Chinese
};

struct ResolvedSources {
    CategorySources sources;
    // Per category: the source as the places ask for it, before a refused
    // value sends the category back to its default; a refused value's text
    // stands in its field (the dialog shows it there to be mended).
    CategorySources asked{};
    // Per category: the values refused, whose messages are in `problems`.
    std::array<std::vector<RefusedValue>, 5> refused{};
    // Per category and key: the place that set it; nullopt where nothing did.
    std::array<std::map<std::string, std::size_t, std::less<>>, 5> set_by{};
    // One message per refused value, in Chinese, naming place, key and value.
    std::vector<std::string> problems;
};

// For each category: a `source` set in a place wins; otherwise a category
// whose host a setting names (`hosts.named_by`) uses the picture service;
// otherwise `defaults`. Every other key is taken from the first place that
// sets it. A refused value of a key the source uses, or a source whose needed
// value is missing (a folder without `folder`), leaves the category at its
// default and adds a message, as does a value that cannot be read
// (SourcePlace::unreadable). A key only another kind uses is kept when it is
// valid and passed over when not: it changes nothing until that kind is
// chosen, and is checked then. An empty value counts as not set, so the key's
// default applies; but an empty search (key_may_be_empty) is a search without
// words, whatever the default.
ResolvedSources resolve_sources(const std::vector<SourcePlace>& places, const ResolvedHosts& hosts,
                                const CategorySources& defaults = built_in_sources());

}  // namespace wallpaper
