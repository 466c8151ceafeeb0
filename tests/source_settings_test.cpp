/*
 * Checks how each category's picture source is settled, from the fixed category table through the
 * parsing of single values to the merging of several setting places over the defaults. The merging
 * tests build their places in memory with place(), fill in values by row and key, and hand them to
 * resolve_sources() in order of precedence. Rows count from 0 and categories from 1, so values[3]
 * belongs to category 4. In the result, `sources` is what is in force, `asked` what the settings
 * wanted, and `refused` and `problems` say why the two differ.
 */
#include <gtest/gtest.h>

#include "switcher/settings/categories.h"
#include "switcher/settings/source_settings.h"

namespace wallpaper {
namespace {

TEST(CategoryTable, IsTheOnePlaceOfLabelsKeysHostsAndPaths) {
    const ServiceHostNames hosts = {"a.test", "b.test:8080", "c.test"};
    const struct {
        int number;
        const char* label;
        const char* key;
        const char* url;
    } expected[] = {
        {1, "影视", "yingshi", "http://a.test/api/yingshi/img.php"},
        {2, "随机", "suiji", "http://b.test:8080/1920/1080/"},
        {3, "女神", "nvsheng", "http://a.test/api/nvsheng/img.php"},
        {4, "风景", "fengjing", "http://a.test/api/fengjing/img.php"},
        {5, "二次元", "erciyuan", "https://c.test/img/acg.php"},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(category(row.number).label, row.label);
        EXPECT_EQ(category(row.number).key, row.key);
        EXPECT_EQ(service_url(category(row.number), hosts), row.url);
    }
    // Host A serves categories 1, 3 and 4; their labels are joined in table order.
    EXPECT_EQ(host_categories(ServiceHost::a), "影视、女神、风景");
    // 0 and 6 lie just outside the valid numbers 1 to 5. They must throw, since callers use number
    // - 1 as an index.
    EXPECT_THROW(category(0), std::out_of_range);
    EXPECT_THROW(category(6), std::out_of_range);
}

TEST(PublicSources, TheReleaseDefaults) {
    // Category 2 has no public source: it stays with the service, so its search fields and its
    // base are empty.
    const struct {
        int number;
        SourceKind kind;
        const char* query;
        const char* wallhaven_categories;
        const char* base;
    } expected[] = {
        {1, SourceKind::wallhaven, "movies", "101", "https://wallhaven.cc"},
        {2, SourceKind::service, "", "", ""},
        {3, SourceKind::wallhaven, "women", "001", "https://wallhaven.cc"},
        {4, SourceKind::bing, "", "", "https://cn.bing.com"},
        {5, SourceKind::wallhaven, "", "010", "https://wallhaven.cc"},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.number);
        const CategorySource source = public_source(category(row.number));
        EXPECT_EQ(source.kind, row.kind);
        EXPECT_EQ(source.query, row.query);
        EXPECT_EQ(source.wallhaven_categories, row.wallhaven_categories);
        EXPECT_EQ(source.base, row.base);
    }
}

TEST(PublicSources, OnlyTheReleaseBuildStartsWithThem) {
    // The test builds that name hosts fetch all five from the services.
    const CategorySources sources = built_in_sources();
    for (const Category& c : categories) {
        const auto& source = sources[static_cast<std::size_t>(c.number - 1)];
        // One expectation covers both kinds of build: the category's own public kind where public
        // sources are built in, the service otherwise.
        EXPECT_EQ(source.kind, built_with_public_sources() ? c.public_source : SourceKind::service)
            << c.label;
    }
}

// One value for one key. `result` is the text after parsing, so a row checks how a value is
// normalized as well as whether it is taken.
struct ValueCase {
    const char* key;
    const char* value;
    const char* result;  // nullptr: refused
};

const ValueCase value_cases[] = {
    {"source", "wallhaven", "wallhaven"},
    {"source", " Folder ", "folder"},
    {"source", "BING", "bing"},
    {"source", "service", "service"},
    {"source", "picsum", nullptr},
    {"source", "", nullptr},
    {"folder", "D:\\图片\\风景", "D:\\图片\\风景"},
    {"folder", "\\\\nas\\pictures\\anime ", "\\\\nas\\pictures\\anime"},
    {"folder", "~/Pictures/Photos (2024) $(touch x) 'a' & b",
     "~/Pictures/Photos (2024) $(touch x) 'a' & b"},
    {"folder", "D:\\a\nb", nullptr},
    // Explorer's "复制为路径" quotes the path; a relative folder is refused.
    {"folder", "\"D:\\图片\\风景\"", "D:\\图片\\风景"},
    {"folder", " “/home/u/图片” ", "/home/u/图片"},
    {"folder", "图片\\风景", nullptr},
    {"folder", "D:图片", nullptr},
    {"folder", "./pictures", nullptr},
    {"folder", "\"\"", nullptr},
    {"folder", "  ", nullptr},
    {"query", "anime landscape", "anime landscape"},
    {"query", "a&b=c#d %", "a&b=c#d %"},
    {"query", "a\tb", nullptr},
    {"categories", "010", "010"},
    {"categories", "111", "111"},
    {"categories", "000", nullptr},
    {"categories", "01", nullptr},
    {"categories", "0102", nullptr},
    {"categories", "anime", nullptr},
    {"base", "https://wallhaven.cc", "https://wallhaven.cc"},
    {"base", "HTTPS://CN.Bing.com/", "https://cn.bing.com"},
    {"base", "http://localhost:47811", "http://localhost:47811"},
    {"base", "https://[::1]:8443", "https://[::1]:8443"},
    {"base", "cn.bing.com", nullptr},
    {"base", "ftp://cn.bing.com", nullptr},
    {"base", "file:///etc/passwd", nullptr},
    {"base", "https://cn.bing.com/HPImageArchive.aspx", nullptr},
    {"base", "https://user@cn.bing.com", nullptr},
    {"base", "https://cn.bing.com?x=1", nullptr},
    {"base", "https://cn.bing.com#x", nullptr},
    {"base", "https://", nullptr},
};

class SourceValue : public ::testing::TestWithParam<ValueCase> {};

// Sends the value to the parser of its key. A source is turned into its kind and back into that
// kind's name, so that all keys can be compared as text. Any key not listed here goes to the base
// parser, so a new key in the table needs a line of its own.
std::string parse(std::string_view key, std::string_view value) {
    if (key == "source") return std::string(source_kind_name(parse_source_kind(value)));
    if (key == "folder") return parse_folder_value(value);
    if (key == "query") return parse_query_value(value);
    if (key == "categories") return parse_wallhaven_categories(value);
    return parse_base_value(value);
}

TEST_P(SourceValue, IsTakenOrRefusedWithAReason) {
    const ValueCase& c = GetParam();
    if (c.result) {
        EXPECT_EQ(parse(c.key, c.value), c.result);
    } else {
        // A value that is taken falls through to ADD_FAILURE. Only SourceValueError counts as a
        // refusal: an exception of another type is not caught here and fails the test.
        try {
            parse(c.key, c.value);
            ADD_FAILURE() << c.key << " = " << c.value << " was taken";
        } catch (const SourceValueError& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
        }
    }
}

// Each row runs as a test of its own, so one bad row does not hide the rest.
INSTANTIATE_TEST_SUITE_P(Table, SourceValue, ::testing::ValuesIn(value_cases));

// Every category at its public source: what the release starts with.
CategorySources release_defaults() {
    // Built from public_source() and not from built_in_sources(), whose result depends on the
    // build; the tests below expect the same defaults everywhere.
    CategorySources sources;
    for (const Category& c : categories) {
        sources[static_cast<std::size_t>(c.number - 1)] = public_source(c);
    }
    return sources;
}

// A place with nothing set. Each category gets its key in brackets as section name, such as
// "[erciyuan]" for row 4, which is what messages about that place show. Tests add their values
// afterwards.
SourcePlace place(std::string name) {
    SourcePlace p;
    p.place = std::move(name);
    for (const Category& c : categories) {
        p.section_names[static_cast<std::size_t>(c.number - 1)] = "[" + std::string(c.key) + "]";
    }
    return p;
}

TEST(ResolveSources, NothingSetKeepsTheDefaults) {
    const ResolvedSources resolved = resolve_sources({place("ini")}, {}, release_defaults());
    EXPECT_EQ(resolved.sources, release_defaults());
    EXPECT_TRUE(resolved.problems.empty());
}

TEST(ResolveSources, ANamedHostTurnsItsCategoriesToTheService) {
    ResolvedHosts hosts;
    // Only host A is marked as named. It serves rows 0, 2 and 3, so these leave their public
    // sources, while row 4 belongs to host C and keeps Wallhaven.
    hosts.named_by[static_cast<std::size_t>(ServiceHost::a)] = 0;
    const ResolvedSources resolved = resolve_sources({place("ini")}, hosts, release_defaults());
    EXPECT_EQ(resolved.sources[0].kind, SourceKind::service);    // 影视
    EXPECT_EQ(resolved.sources[2].kind, SourceKind::service);    // 女神
    EXPECT_EQ(resolved.sources[3].kind, SourceKind::service);    // 风景
    EXPECT_EQ(resolved.sources[4].kind, SourceKind::wallhaven);  // 二次元: host C
}

TEST(ResolveSources, ASourceSetForACategoryWinsOverANamedHost) {
    ResolvedHosts hosts;
    hosts.named_by[static_cast<std::size_t>(ServiceHost::a)] = 0;
    SourcePlace ini = place("ini");
    // The rule is applied for each category separately: rows 3 and 0 name a source and keep it,
    // while row 2, on the same host A, names none and still goes to the service.
    ini.values[3] = {{"source", "folder"}, {"folder", "D:\\图片\\风景"}};
    ini.values[0] = {{"source", "bing"}, {"base", "http://localhost:47811"}};
    const ResolvedSources resolved = resolve_sources({ini}, hosts, release_defaults());
    EXPECT_EQ(resolved.sources[3].kind, SourceKind::folder);
    EXPECT_EQ(resolved.sources[3].folder, "D:\\图片\\风景");
    EXPECT_EQ(resolved.sources[0].kind, SourceKind::bing);
    EXPECT_EQ(resolved.sources[0].base, "http://localhost:47811");
    EXPECT_EQ(resolved.sources[2].kind, SourceKind::service);
    EXPECT_TRUE(resolved.problems.empty());
}

TEST(ResolveSources, TheFirstPlaceThatSetsAKeyWins) {
    SourcePlace ini = place("ini");
    SourcePlace registry = place("registry");
    // Precedence holds key by key, not place by place: the search comes from the INI, while
    // categories and source come from the registry, all for the same category.
    ini.values[4] = {{"query", "landscape"}, {"source", ""}};
    registry.values[4] = {{"query", "cats"}, {"categories", "110"}, {"source", "bing"}};
    const ResolvedSources resolved = resolve_sources({ini, registry}, {}, release_defaults());
    // The empty source in the INI is no setting, so the registry's counts.
    EXPECT_EQ(resolved.sources[4].kind, SourceKind::bing);
    EXPECT_EQ(resolved.sources[4].query, "landscape");
    EXPECT_EQ(resolved.sources[4].wallhaven_categories, "110");
    // set_by holds the position in the list passed to resolve_sources(): 0 for the INI, 1 for the
    // registry. The INI's empty source must not be recorded as the one that set it.
    EXPECT_EQ(resolved.set_by[4].at("query"), 0u);
    EXPECT_EQ(resolved.set_by[4].at("source"), 1u);
}

// Empty means the default for every key but the search, in every place: the
// next place down applies, else the category's default, and nothing is told.
TEST(ResolveSources, EmptyValuesMeanTheDefault) {
    const CategorySources defaults = release_defaults();
    const struct {
        const char* key;
        const char* in_ini;
        const char* in_registry;  // nullptr: not there
        CategorySource expected;
    } cases[] = {
        {"source", "", nullptr, defaults[4]},
        {"source", "  ", "bing",
         [] {
             // Built from nothing and not from defaults[4]: when the kind changes from Wallhaven
             // to Bing, the Wallhaven categories "010" of the default must not come along. The
             // whole struct is compared, so a leftover field would show.
             CategorySource bing;
             bing.kind = SourceKind::bing;
             bing.base = "https://cn.bing.com";
             return bing;
         }()},
        {"categories", "", "", defaults[4]},
        {"base", "\t", nullptr, defaults[4]},
        {"folder", "", nullptr, defaults[4]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = \"" + c.in_ini + "\"");
        SourcePlace ini = place("ini");
        SourcePlace registry = place("registry");
        ini.values[4][c.key] = c.in_ini;
        // A null pointer leaves the key out of the registry altogether, whereas "" stores an empty
        // value; both must lead to the default.
        if (c.in_registry) registry.values[4][c.key] = c.in_registry;
        const ResolvedSources resolved = resolve_sources({ini, registry}, {}, defaults);
        EXPECT_EQ(resolved.sources[4], c.expected);
        EXPECT_TRUE(resolved.problems.empty());
    }
}

// A search cleared by the user stays cleared ("留空就不限"), also for 影视 and
// 女神, whose default searches "movies" and "women": it is no search word at
// all, not the default's.
TEST(ResolveSources, AnEmptySearchSearchesWithoutWords) {
    const CategorySources defaults = release_defaults();
    // Without a default search in both rows, an empty result would prove nothing, so the test
    // stops here if one is missing.
    ASSERT_EQ(defaults[0].query, "movies");
    ASSERT_EQ(defaults[2].query, "women");
    const struct {
        const char* name;
        const char* in_ini;       // nullptr: not there
        const char* in_registry;  // nullptr: not there
        // True only where neither place has the key. Blanks in the INI already count as a set
        // search, so the registry's "cats" is not reached and the result is "".
        bool searches_default;
    } cases[] = {
        {"cleared in the INI", "", nullptr, false},
        {"blanks in the INI over the registry's words", "  ", "cats", false},
        {"cleared in the registry", nullptr, "", false},
        {"set nowhere", nullptr, nullptr, true},
    };
    for (const std::size_t row : {0u, 2u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", row " + std::to_string(row));
            SourcePlace ini = place("ini");
            SourcePlace registry = place("registry");
            if (c.in_ini) ini.values[row]["query"] = c.in_ini;
            if (c.in_registry) registry.values[row]["query"] = c.in_registry;
            const ResolvedSources resolved = resolve_sources({ini, registry}, {}, defaults);
            EXPECT_EQ(resolved.sources[row].kind, SourceKind::wallhaven);
            EXPECT_EQ(resolved.sources[row].query, c.searches_default ? defaults[row].query : "");
            EXPECT_TRUE(resolved.problems.empty());
        }
    }
}

// A value that is no text (a registry value of another type) is refused with
// the reader's reason, not taken as a folder or a search. The folder source
// reads only `source` and `folder`: such a value of another key is passed
// over.
TEST(ResolveSources, AValueThatIsNoTextIsToldWhy) {
    const CategorySources defaults = release_defaults();
    for (const char* key : {"source", "folder", "query", "categories", "base"}) {
        SCOPED_TRACE(key);
        SourcePlace ini = place("ini");
        SourcePlace registry = place("注册表");
        // Replaces the bracketed name from place(), so that the message below can be checked with
        // a registry path.
        registry.section_names[3] = "Sources\\fengjing";
        ini.values[3] = {{"source", "folder"}};
        // The INI sets source and folder, except the key under test, because the first place that
        // sets a key wins and would hide the unreadable one. For "folder" the INI keeps only the
        // source, for "source" only the folder. For the other three keys it holds a complete
        // folder source.
        if (std::string_view(key) != "folder") ini.values[3]["folder"] = "D:\\图片";
        if (std::string_view(key) == "source") ini.values[3].erase("source");
        registry.unreadable[3][key] = "类型是 REG_DWORD，这里要字符串值（REG_SZ）";
        const ResolvedSources resolved = resolve_sources({ini, registry}, {}, defaults);
        // Query, categories and base take this branch: a folder source does not read them, so the
        // INI's folder stays in force and nothing is reported. Source and folder go on to the
        // refusal below.
        if (!source_uses_key(SourceKind::folder, key)) {
            EXPECT_EQ(resolved.sources[3].kind, SourceKind::folder);
            EXPECT_EQ(resolved.sources[3].folder, "D:\\图片");
            EXPECT_TRUE(resolved.problems.empty());
            EXPECT_TRUE(resolved.refused[3].empty());
            continue;
        }
        // A refusal sends the whole category to its default: when "source" is unreadable, the
        // valid folder from the INI is not in force either.
        EXPECT_EQ(resolved.sources[3], defaults[3]);
        ASSERT_EQ(resolved.refused[3].size(), 1u);
        EXPECT_EQ(resolved.refused[3][0].key, key);
        // There was no text to keep, so only the reason describes the value.
        EXPECT_EQ(resolved.refused[3][0].text, "");
        ASSERT_EQ(resolved.problems.size(), 1u);
        // The full wording is compared: place, section, key and reason on the first line, then the
        // category and the caption of the default it falls back to, here that of Bing.
        EXPECT_EQ(
            resolved.problems[0],
            "注册表 中 Sources\\fengjing 的 " + std::string(key) +
                " 无效：类型是 REG_DWORD，这里要字符串值（REG_SZ）。\n风景 将使用默认的图片来源（" +
                std::string(source_kind_caption(defaults[3].kind)) + "）。");
    }
}

TEST(ResolveSources, ABadValueKeepsTheDefaultAndNamesPlaceKeyAndValue) {
    const struct {
        const char* key;
        // The last two rows name no source. They are read all the same, because the default kind
        // of category 5 is Wallhaven, which uses both keys.
        const char* value;
    } bad[] = {{"source", "flickr"}, {"categories", "2"}, {"base", "ftp://x"}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.key);
        SourcePlace ini = place("C:\\tools\\wallpaper-switcher.ini");
        ini.values[4] = {{b.key, b.value}};
        const ResolvedSources resolved = resolve_sources({ini}, {}, release_defaults());
        EXPECT_EQ(resolved.sources[4], public_source(category(5)));
        ASSERT_EQ(resolved.problems.size(), 1u);
        const std::string& message = resolved.problems[0];
        // The message is searched for its parts, so its wording may change as long as place,
        // section, key, value and category label stay in it.
        EXPECT_NE(message.find("C:\\tools\\wallpaper-switcher.ini"), std::string::npos) << message;
        EXPECT_NE(message.find("[erciyuan]"), std::string::npos) << message;
        EXPECT_NE(message.find(b.key), std::string::npos) << message;
        EXPECT_NE(message.find(b.value), std::string::npos) << message;
        EXPECT_NE(message.find("二次元"), std::string::npos) << message;
    }
}

TEST(ResolveSources, AFolderWithoutItsPathIsRefused) {
    SourcePlace ini = place("ini");
    // Nothing here is malformed; the second key is absent. Category 2 falls back to the service,
    // and the message has to name the key that is needed.
    ini.values[1] = {{"source", "folder"}};
    const ResolvedSources resolved = resolve_sources({ini}, {}, release_defaults());
    EXPECT_EQ(resolved.sources[1].kind, SourceKind::service);
    ASSERT_EQ(resolved.problems.size(), 1u);
    EXPECT_NE(resolved.problems[0].find("folder"), std::string::npos);
}

TEST(ResolveSources, WallhavenForACategoryWithoutASearchOfItsOwnSearchesAll) {
    SourcePlace ini = place("ini");
    // Category 2's default is the service, which has neither categories nor a base to inherit.
    // Both must be filled in for the new kind, or the source would have no address to ask.
    ini.values[1] = {{"source", "wallhaven"}};
    const ResolvedSources resolved = resolve_sources({ini}, {}, release_defaults());
    EXPECT_EQ(resolved.sources[1].kind, SourceKind::wallhaven);
    EXPECT_EQ(resolved.sources[1].wallhaven_categories, "111");
    EXPECT_EQ(resolved.sources[1].base, "https://wallhaven.cc");
}

// A refused value sends its category to the default, and is kept, as
// stored and with its reason, for the dialog to show it there; a value only
// another kind reads changes nothing until that kind is chosen.
TEST(ResolveSources, ARefusedValueIsKeptAsAskedWithItsReason) {
    const CategorySources defaults = release_defaults();
    // 201 characters, which a Wallhaven source refuses as a search. The same text is used again
    // below beside a folder source, where it does no harm.
    const std::string long_query(201, 'q');
    const struct {
        const char* name;
        std::map<std::string, std::string, std::less<>> values;
        // The kind that ends up in `sources`, as opposed to `asked`, which keeps the user's wish
        // even when it was refused.
        SourceKind in_force;
        CategorySource asked;
        const char* refused_key;  // nullptr: nothing refused
    } cases[] = {
        {"a relative folder",
         {{"source", "folder"}, {"folder", "图片\\风景"}},
         defaults[3].kind,
         [] {
             // The asked source keeps both the kind and the relative path, although Bing, the
             // default of category 4, is what is in force.
             CategorySource folder;
             folder.kind = SourceKind::folder;
             folder.folder = "图片\\风景";
             return folder;
         }(),
         "folder"},
        {"a search too long for Wallhaven",
         {{"source", "wallhaven"}, {"query", long_query}},
         defaults[3].kind,
         [&] {
             CategorySource wallhaven;
             wallhaven.kind = SourceKind::wallhaven;
             // The Bing default has no Wallhaven fields, so the usual base and "111" are filled in
             // around the refused search.
             wallhaven.base = "https://wallhaven.cc";
             wallhaven.wallhaven_categories = "111";
             wallhaven.query = long_query;
             return wallhaven;
         }(),
         "query"},
        {"a kind that does not exist",
         {{"source", "flickr"}, {"folder", "D:\\图片"}},
         defaults[3].kind,
         [&] {
             // An unknown name has no SourceKind to stand for it, so the asked source keeps the
             // default's kind and base. The folder is still carried over from the settings.
             CategorySource asked = defaults[3];
             asked.folder = "D:\\图片";
             return asked;
         }(),
         "source"},
        {"a folder with a search too long beside it",
         {{"source", "folder"}, {"folder", "D:\\图片"}, {"query", long_query}},
         SourceKind::folder,
         [&] {
             // A folder source does not read the search, so nothing is refused and the folder is
             // in force. The long text is kept in `asked` only.
             CategorySource folder;
             folder.kind = SourceKind::folder;
             folder.folder = "D:\\图片";
             folder.query = long_query;
             return folder;
         }(),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourcePlace ini = place("ini");
        ini.values[3] = c.values;
        const ResolvedSources resolved = resolve_sources({ini}, {}, defaults);
        EXPECT_EQ(resolved.sources[3].kind, c.in_force);
        EXPECT_EQ(resolved.asked[3], c.asked);
        if (!c.refused_key) {
            EXPECT_TRUE(resolved.refused[3].empty());
            EXPECT_TRUE(resolved.problems.empty());
            // Here `sources` and `asked` differ without any refusal: the unused search is dropped
            // from the one and kept in the other.
            EXPECT_EQ(resolved.sources[3].query, "") << "a refused search is not used";
            continue;
        }
        ASSERT_EQ(resolved.refused[3].size(), 1u);
        EXPECT_EQ(resolved.refused[3][0].key, c.refused_key);
        // The text must be the stored one, character for character: the long search comes back
        // with all its 201 letters.
        EXPECT_EQ(resolved.refused[3][0].text, c.values.at(c.refused_key));
        EXPECT_FALSE(resolved.refused[3][0].reason.empty());
        // One refused value gives one message, even where other keys of the category were set as
        // well.
        EXPECT_EQ(resolved.problems.size(), 1u);
    }
}

}  // namespace
}  // namespace wallpaper
