/*
 * Turns the text settings for picture sources into one checked CategorySource per category. Each
 * parser takes the raw text of one key, drops the blanks around it and either returns a usable
 * value or throws SourceValueError with a Chinese reason. resolve_sources drives them: for each
 * category it settles the kind first, because the kind decides which other keys matter, then reads
 * those keys and commits the result if nothing was refused. The per-category arrays are indexed by
 * category number minus one, and nothing is remembered between calls.
 */
#include "switcher/settings/source_settings.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "switcher/settings/setting_text.h"

namespace wallpaper {
namespace {

// The kinds parse_source_kind tries. A kind left out here is refused even if source_kind_name has
// a name for it, and the refusal text there lists the names by hand.
constexpr std::array<SourceKind, 4> kinds = {SourceKind::service, SourceKind::folder,
                                             SourceKind::bing, SourceKind::wallhaven};

// noreturn lets callers such as parse_source_kind end on a refusal without a return statement.
[[noreturn]] void refuse_source(const std::string& reason) { throw SourceValueError(reason); }

void refuse_control_characters(std::string_view value) {
    for (const char c : value) {
        // Where char is signed, the UTF-8 bytes of Chinese text are negative and would compare
        // below 0x20, so without the cast such text would be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) refuse_source("含有控制字符");
    }
}

// What a source needs besides its kind, checked once the keys are read.
void check_complete(const CategorySource& source) {
    switch (source.kind) {
        case SourceKind::folder:
            if (source.folder.empty())
                refuse_source("选了本地文件夹，但没有填 folder（文件夹的路径）");
            break;
        case SourceKind::wallhaven:
            if (source.wallhaven_categories.empty()) refuse_source("没有填 categories");
            break;
        case SourceKind::service:
        case SourceKind::bing:
            break;
    }
}

}  // namespace

std::string_view source_kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::service:
            return "service";
        case SourceKind::folder:
            return "folder";
        case SourceKind::bing:
            return "bing";
        case SourceKind::wallhaven:
            return "wallhaven";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new kind lacks a case.
    return {};
}

std::string_view source_kind_caption(SourceKind kind) {
    switch (kind) {
        case SourceKind::service:
            return "图片服务";
        case SourceKind::folder:
            return "本地文件夹";
        case SourceKind::bing:
            return "必应每日图片";
        case SourceKind::wallhaven:
            return "网络图片 (Wallhaven)";
    }
    return {};
}

std::string_view public_base(SourceKind kind) {
    switch (kind) {
        case SourceKind::bing:
            return "https://cn.bing.com";
        case SourceKind::wallhaven:
            return "https://wallhaven.cc";
        case SourceKind::service:
        case SourceKind::folder:
            break;
    }
    return {};
}

CategorySource public_source(const Category& category) {
    CategorySource source;
    source.kind = category.public_source;
    source.base = std::string(public_base(source.kind));
    // For the other kinds the search fields stay empty.
    if (source.kind == SourceKind::wallhaven) {
        source.query = std::string(category.wallhaven_query);
        source.wallhaven_categories = std::string(category.wallhaven_categories);
    }
    return source;
}

CategorySource service_source() { return CategorySource{}; }

CategorySources built_in_sources() {
    CategorySources sources;
    // The number minus one is the slot, so category numbers must stay within 1 to 5.
    for (const Category& c : categories) {
        sources[static_cast<std::size_t>(c.number - 1)] =
            built_with_public_sources() ? public_source(c) : service_source();
    }
    return sources;
}

SourceKind parse_source_kind(std::string_view value) {
    // Blanks and ASCII case do not matter: " Bing " is compared as "bing".
    const std::string name = ascii_lower(trimmed(value));
    for (const SourceKind kind : kinds) {
        if (name == source_kind_name(kind)) return kind;
    }
    refuse_source("只能是 service、folder、bing 或 wallhaven");
}

std::string parse_folder_value(std::string_view value) {
    std::string_view folder = trimmed(value);
    // Explorer's "复制为路径" puts the path in quotes.
    for (const auto& [open, close] :
         {std::pair<std::string_view, std::string_view>{"\"", "\""}, {"“", "”"}}) {
        // The size test keeps a lone quote from counting as both ends: with size 1 the length
        // below would be 1 - 1 - 1 and wrap around. Sizes are in bytes, so a curly quote counts as
        // three in UTF-8.
        if (folder.size() >= open.size() + close.size() && folder.starts_with(open) &&
            folder.ends_with(close)) {
            // Trimmed a second time for blanks inside the quotes. One pair is removed at most.
            folder =
                trimmed(folder.substr(open.size(), folder.size() - open.size() - close.size()));
            break;
        }
    }
    // Tested after unquoting, so a value of two quotes with nothing between them is refused as
    // empty too.
    if (folder.empty()) refuse_source("值是空的");
    refuse_control_characters(folder);
    // A relative folder would depend on where the program happened to start.
    const bool drive =
        folder.size() >= 3 &&
        ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z')) &&
        folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
    const bool home = folder == "~" || folder.starts_with("~/");  // POSIX: the user's home
    // "D:" and "D:图片" fail here, since a slash must follow the colon. checked_storage_folder calls
    // this function first and then narrows the result: "~/x" passes here but is refused there.
    if (!drive && !home && !folder.starts_with('/') && !folder.starts_with("\\\\")) {
        refuse_source("“" + std::string(folder) +
                      "”不是完整路径；请填从盘符（如 D:\\图片）开始的完整路径");
    }
    return std::string(folder);
}

// An empty search passes and is returned empty, in line with key_may_be_empty.
std::string parse_query_value(std::string_view value) {
    const std::string_view query = trimmed(value);
    refuse_control_characters(query);
    // Wallhaven's own limit on a search is far above this; a longer value is
    // a paste gone wrong.
    if (query.size() > 200) refuse_source("搜索词超过 200 个字符");
    return std::string(query);
}

std::string parse_wallhaven_categories(std::string_view value) {
    const std::string_view digits = trimmed(value);
    // The length is tested as well as the digits: "010" passes, while "01", "0101" and "020" do
    // not.
    if (digits.size() != 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0' || c == '1'; })) {
        refuse_source("要写三个 0 或 1（依次是 general、anime、people），例如 010");
    }
    if (digits == "000") refuse_source("三项都是 0，什么也搜不到");
    return std::string(digits);
}

std::string parse_base_value(std::string_view value) {
    const std::string_view text = trimmed(value);
    if (text.empty()) refuse_source("值是空的");
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) {
        refuse_source("要写成 https://主机名，例如 https://wallhaven.cc");
    }
    const std::string scheme = ascii_lower(text.substr(0, separator));
    if (scheme != "https" && scheme != "http") {
        refuse_source("只能用 https:// 或 http://，不是“" + scheme + "://”");
    }
    // The host check of the picture services: a name or address, an optional
    // port, and nothing that could add a path, a query or a user.
    std::string_view rest = text.substr(separator + 3);
    // Drops a single slash; a second one is still found by the next test and refused as a path.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) {
        refuse_source("网址带有路径，这里只填 scheme、主机名和端口，程序自己加路径");
    }
    try {
        return scheme + "://" +
               parse_host_value(rest, scheme == "https" ? ServiceHost::c : ServiceHost::a);
    } catch (const HostValueError& error) {
        // Passed on as SourceValueError, the type resolve_sources catches for a refused value.
        refuse_source(error.what());
    }
}

bool source_uses_key(SourceKind kind, std::string_view key) {
    if (key == folder_key) return kind == SourceKind::folder;
    if (key == query_key || key == categories_key) return kind == SourceKind::wallhaven;
    if (key == base_key) return kind == SourceKind::bing || kind == SourceKind::wallhaven;
    // The source key applies whatever the kind; an unknown key applies to none.
    return key == source_key;
}

ResolvedSources resolve_sources(const std::vector<SourcePlace>& places, const ResolvedHosts& hosts,
                                const CategorySources& defaults) {
    // Both copies start as the defaults, so a category that leaves the loop early keeps its
    // default in `sources`.
    ResolvedSources resolved{defaults, defaults, {}, {}, {}};
    for (const Category& category : categories) {
        const auto c = static_cast<std::size_t>(category.number - 1);
        // The first place that sets a key, with its value, or holds one that
        // cannot be read; empty values are not settings, but for the search.
        const auto find = [&](std::string_view key) -> std::optional<std::size_t> {
            for (std::size_t p = 0; p < places.size(); ++p) {
                // Tested before the values: an unreadable value in an earlier place hides a good
                // one in a later place, and the caller then complains instead of silently using
                // the later one.
                if (places[p].unreadable[c].contains(key)) return p;
                const auto& values = places[p].values[c];
                const auto it = values.find(key);
                // With folder empty in place 0 and set in place 1, place 1 wins. With query empty
                // in place 0, place 0 wins.
                if (it != values.end() && (key_may_be_empty(key) || !trimmed(it->second).empty())) {
                    return p;
                }
            }
            return std::nullopt;
        };
        // The key must be present in that place's values, as the result of find is dereferenced
        // unchecked. Callers rule out an unreadable key first.
        const auto value_of = [&](std::size_t place, std::string_view key) -> const std::string& {
            return places[place].values[c].find(key)->second;
        };
        const auto complain = [&](std::size_t place, std::string_view key,
                                  const std::string& reason) {
            const auto unreadable = places[place].unreadable[c].find(key);
            // For an unreadable value the stored reason replaces the one passed in, which is why
            // callers may pass an empty reason.
            const bool text = unreadable == places[place].unreadable[c].end();
            const std::string why = text ? reason : unreadable->second;
            const std::string what =
                text ? std::string(key) + " = “" + value_of(place, key) + "” 无效：" + why
                     : std::string(key) + " 无效：" + why;
            resolved.problems.push_back(
                places[place].place + " 中 " + places[place].section_names[c] + " 的 " + what +
                "。\n" + std::string(category.label) + " 将使用默认的图片来源（" +
                std::string(source_kind_caption(defaults[c].kind)) + "）。");
            resolved.refused[c].push_back(
                {std::string(key), text ? value_of(place, key) : std::string(), why});
        };

        CategorySource source = defaults[c];
        // Kept local until the category is accepted, so one that falls back to its default reports
        // no place as having set it.
        std::map<std::string, std::size_t, std::less<>> set_by;
        bool refused = false;
        if (const auto place = find(source_key); place) {
            try {
                // Sends an unreadable value down the same path as an invalid one; complain fills
                // in the real reason.
                if (places[*place].unreadable[c].contains(source_key)) throw SourceValueError("");
                const SourceKind kind = parse_source_kind(value_of(*place, source_key));
                // Naming the kind the default already has keeps that default's search and address.
                if (kind != source.kind) {
                    // Another kind starts from that kind's own defaults.
                    source = kind == SourceKind::service ? service_source() : CategorySource{};
                    source.kind = kind;
                    source.base = std::string(public_base(kind));
                    if (kind == SourceKind::wallhaven && category.public_source == kind) {
                        source = public_source(category);
                    } else if (kind == SourceKind::wallhaven) {
                        // Searches all three groups. Without a value here, choosing this kind
                        // without a categories key would fail check_complete.
                        source.wallhaven_categories = "111";
                    }
                }
                set_by[std::string(source_key)] = *place;
            } catch (const SourceValueError& error) {
                complain(*place, source_key, error.what());
                // The source stays the default from here on. The keys below are still read to fill
                // `asked`, but add no further complaints.
                refused = true;
            }
        } else if (hosts.named_by[static_cast<std::size_t>(category.host)]) {
            // Reached when no place holds a source key. A refused source key does not lead here,
            // even if a host is named.
            source = service_source();
        }

        // Ties a key to its field and its parser, so that one loop can treat the four keys alike.
        struct KeyReader {
            std::string_view key;
            std::string CategorySource::*field;
            std::string (*parse)(std::string_view);
        };
        const KeyReader readers[] = {
            {folder_key, &CategorySource::folder, &parse_folder_value},
            {query_key, &CategorySource::query, &parse_query_value},
            {categories_key, &CategorySource::wallhaven_categories, &parse_wallhaven_categories},
            {base_key, &CategorySource::base, &parse_base_value},
        };
        // Receives parsed values only, while `asked` may also hold text that was refused.
        CategorySource with_keys = source;
        CategorySource asked = source;
        for (const KeyReader& reader : readers) {
            const auto place = find(reader.key);
            if (!place) continue;
            // Once one key is refused the later ones count as unused, so a category gets at most
            // one message: with both query and categories invalid, query is reported.
            const bool used = !refused && source_uses_key(source.kind, reader.key);
            if (places[*place].unreadable[c].contains(reader.key)) {
                if (used) {
                    complain(*place, reader.key, {});
                    refused = true;
                }
                continue;
            }
            const std::string& value = value_of(*place, reader.key);
            // Stored raw before parsing, so that a throw leaves the user's text in the field. On
            // success it is replaced by the parsed form, for example a path without its quotes.
            asked.*reader.field = value;
            try {
                with_keys.*reader.field = reader.parse(value);
                asked.*reader.field = with_keys.*reader.field;
                set_by[std::string(reader.key)] = *place;
            } catch (const SourceValueError& error) {
                // A key of another kind changes nothing now; the dialog
                // checks it once that kind is chosen.
                if (used) {
                    complain(*place, reader.key, error.what());
                    refused = true;
                }
            }
        }
        // Must come before the early exits below, so that the dialog also gets the refused values.
        resolved.asked[c] = asked;
        if (refused) continue;
        try {
            check_complete(with_keys);
        } catch (const SourceValueError& error) {
            // Only a kind set by a place can lack its value.
            if (const auto it = set_by.find(source_key); it != set_by.end()) {
                // Blames the source key, since the missing value has no place of its own: source =
                // folder with no folder key ends here.
                complain(it->second, source_key, error.what());
            }
            continue;
        }
        // Valid keys of other kinds are kept: the dialog shows them again
        // when the user switches back.
        resolved.sources[c] = with_keys;
        resolved.set_by[c] = std::move(set_by);
    }
    return resolved;
}

}  // namespace wallpaper
