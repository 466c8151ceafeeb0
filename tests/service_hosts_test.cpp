/*
 * Checks the way from a host setting to the URLs of the picture categories. Values are first
 * parsed on their own, against a table of accepted spellings and one of refused ones. Then sources
 * built by ini() and registry() go to resolve_hosts(), highest first, and the resulting hosts,
 * their origin and the messages are compared. The refused values serve both parts, so a new row
 * has to hold for the parser and the resolver.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "switcher/settings/categories.h"
#include "switcher/settings/service_hosts.h"
#include "tests/support/chinese_text.h"

namespace wallpaper {
namespace {

struct GoodValue {
    const char* value;
    ServiceHost host;
    const char* host_name;
};

const GoodValue good_values[] = {
    {"pictures.lan", ServiceHost::a, "pictures.lan"},
    {"192.168.1.20:8080", ServiceHost::a, "192.168.1.20:8080"},
    {"[fd00::2]:8443", ServiceHost::c, "[fd00::2]:8443"},
    {"[FD00::2]", ServiceHost::c, "[fd00::2]"},
    {"  Pictures.LAN  ", ServiceHost::b, "pictures.lan"},
    {"nas\t", ServiceHost::a, "nas"},
    {"http://pictures.lan", ServiceHost::a, "pictures.lan"},
    {"HTTP://pictures.lan:8080/", ServiceHost::b, "pictures.lan:8080"},
    {"https://anime.example.org/", ServiceHost::c, "anime.example.org"},
    {"https://[fd00::2]:8443", ServiceHost::c, "[fd00::2]:8443"},
    {"my_nas:080", ServiceHost::a, "my_nas:80"},
    {"localhost:65535", ServiceHost::a, "localhost:65535"},
    {"a:1", ServiceHost::b, "a:1"},
};

class GoodHostValue : public ::testing::TestWithParam<GoodValue> {};

TEST_P(GoodHostValue, NamesItsHost) {
    EXPECT_EQ(parse_host_value(GetParam().value, GetParam().host), GetParam().host_name);
}

INSTANTIATE_TEST_SUITE_P(Table, GoodHostValue, ::testing::ValuesIn(good_values));

struct BadValue {
    const char* value;
    ServiceHost host;
    const char* reason;  // a part of the message the user reads
};

// The resolver test skips a blank row by looking for spaces alone, so a blank row here must hold
// nothing but spaces. A slash at the end is refused when no scheme stands in front, and two are
// refused even with one. The port made of nines does not fit in 32 bits and must still be told as
// out of range.
const BadValue bad_values[] = {
    {"", ServiceHost::a, "空"},
    {"   ", ServiceHost::a, "空"},
    {"pictures lan", ServiceHost::a, "空格"},
    {"pictures.lan:80 80", ServiceHost::a, "空格"},
    {"https://pictures.lan", ServiceHost::a, "要用 http://，不是“https://”"},
    {"http://anime.lan", ServiceHost::c, "要用 https://，不是“http://”"},
    {"ftp://pictures.lan", ServiceHost::b, "不是“ftp://”"},
    {"http://pictures.lan/api/yingshi/img.php", ServiceHost::a, "路径“/api/yingshi/img.php”"},
    {"http://pictures.lan//", ServiceHost::a, "路径"},
    {"pictures.lan/", ServiceHost::a, "“/”"},
    {"pictures.lan/photos", ServiceHost::b, "“/”"},
    {"pictures.lan:0", ServiceHost::a, "端口 0 不在 1 到 65535 之间"},
    {"pictures.lan:65536", ServiceHost::a, "65536 不在 1 到 65535 之间"},
    {"pictures.lan:99999999999999999999", ServiceHost::a, "不在 1 到 65535 之间"},
    {"pictures.lan:", ServiceHost::a, "缺少端口号"},
    {"pictures.lan:http", ServiceHost::a, "不是数字"},
    {"pictures.lan:-1", ServiceHost::a, "不是数字"},
    {":8080", ServiceHost::a, "缺少主机名"},
    {"fd00::2", ServiceHost::c, "方括号"},
    {"[fd00::2", ServiceHost::c, "缺少“]”"},
    {"[pictures.lan]:80", ServiceHost::c, "不是 IPv6 地址"},
    {"[fd00::2]8443", ServiceHost::c, "只能是“:端口”"},
    {"[fe80::1%eth0]", ServiceHost::c, "“%”"},
    {"user@pictures.lan", ServiceHost::a, "“@”"},
    {"pictures.lan?x=1", ServiceHost::a, "“?”"},
    {"pictures.lan#top", ServiceHost::a, "“#”"},
    {"pictures\\lan", ServiceHost::a, "“\\”"},
    {"pictures..lan", ServiceHost::a, "空的一段"},
    {".pictures.lan", ServiceHost::a, "空的一段"},
    {"-pictures.lan", ServiceHost::a, "连字符"},
    {"pictures*.lan", ServiceHost::a, "英文字母、数字"},
    {"图片.lan", ServiceHost::a, "英文字母、数字和符号以外"},
    {"pictures\x01lan", ServiceHost::a, "控制字符"},
    {"host-b.invalid", ServiceHost::b, "占位名称"},
    {"HOST-B.INVALID:8443", ServiceHost::b, "占位名称"},
    {"invalid", ServiceHost::a, "占位名称"},
};

class BadHostValue : public ::testing::TestWithParam<BadValue> {};

TEST_P(BadHostValue, IsRefusedWithItsReason) {
    try {
        const std::string got = parse_host_value(GetParam().value, GetParam().host);
        FAIL() << "taken as " << got;
    } catch (const HostValueError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().reason), std::string::npos)
            << error.what();
        // The user reads it in the start-up box, the dialog and the installer.
        EXPECT_EQ(testing::faults_of(testing::without_quoted(error.what())), "") << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadHostValue, ::testing::ValuesIn(bad_values));

// A label between dots may have 63 characters: 64 are refused, 63 are kept unchanged.
TEST(ServiceHosts, TooLongNamesAreRefused) {
    EXPECT_THROW(parse_host_value(std::string(64, 'a') + ".lan", ServiceHost::a), HostValueError);
    EXPECT_EQ(parse_host_value(std::string(63, 'a') + ".lan", ServiceHost::a),
              std::string(63, 'a') + ".lan");
    std::string long_name;
    // This makes 64 × 4 + 3 = 259 characters with the last label. No single label is too long, so
    // it is the length of the whole name that gets it refused; DNS allows 253.
    for (int i = 0; i < 64; ++i) long_name += "abc.";
    long_name += "lan";
    EXPECT_THROW(parse_host_value(long_name, ServiceHost::a), HostValueError);
}

TEST(ServiceHosts, PlaceholdersAreNamesUnderInvalid) {
    EXPECT_TRUE(is_placeholder_host("image-host-a.invalid"));
    EXPECT_TRUE(is_placeholder_host("image-host-c.INVALID:8443"));
    EXPECT_FALSE(is_placeholder_host("picsum.photos"));
    EXPECT_FALSE(is_placeholder_host("invalid.example.org"));
    EXPECT_FALSE(is_placeholder_host("[fd00::2]:8443"));
}

// Hosts a and c default to placeholders and b to a real service, so both endings of a problem
// message are reached.
const ServiceHostNames defaults = {"image-host-a.invalid", "picsum.photos", "image-host-c.invalid"};

// Keys and values share the order a, b, c. An empty optional stands for a key that is not there,
// unlike a key that holds an empty string.
HostSource ini(std::optional<std::string> a, std::optional<std::string> b,
               std::optional<std::string> c) {
    return {"D:\\便携\\wallpaper-switcher.ini", {"host_a", "host_b", "host_c"}, {a, b, c}};
}
HostSource registry(std::optional<std::string> a, std::optional<std::string> b,
                    std::optional<std::string> c) {
    return {
        "注册表 HKCU\\Software\\Vemrak\\WallpaperSwitcher", {"HostA", "HostB", "HostC"}, {a, b, c}};
}

TEST(ResolveHosts, TheIniWinsOverTheRegistryWhichWinsOverTheDefaults) {
    const ResolvedHosts got = resolve_hosts({ini("ini-a.lan", std::nullopt, std::nullopt),
                                             registry("reg-a.lan", "reg-b.lan", std::nullopt)},
                                            defaults);
    EXPECT_EQ(got.hosts, (ServiceHostNames{"ini-a.lan", "reg-b.lan", "image-host-c.invalid"}));
    // named_by holds the position of the source in the list passed in: 0 is the INI, 1 the
    // registry, and an empty optional means the default was kept.
    EXPECT_EQ(got.named_by[0], 0u);
    EXPECT_EQ(got.named_by[1], 1u);
    EXPECT_FALSE(got.named_by[2]);
    EXPECT_TRUE(got.problems.empty());
}

TEST(ResolveHosts, NothingNamedKeepsTheDefaults) {
    const ResolvedHosts got = resolve_hosts({ini({}, {}, {}), registry({}, {}, {})}, defaults);
    EXPECT_EQ(got.hosts, defaults);
    EXPECT_TRUE(got.problems.empty());
}

// Each bad value, wherever it stands, gives one message naming the source,
// the key and the value, and leaves that host at its default; the other hosts
// still come from the settings.
TEST(ResolveHosts, ABadValueKeepsItsHostsDefaultAndTheOthersApply) {
    for (const BadValue& bad : bad_values) {
        // A blank value is no setting (EmptyValuesMeanTheDefault).
        if (std::string_view(bad.value).find_first_not_of(' ') == std::string_view::npos) continue;
        for (const bool in_ini : {true, false}) {
            // The enum value serves as an index, so ServiceHost must keep a, b, c at 0, 1, 2 to
            // match the order of values, keys and defaults.
            const auto i = static_cast<std::size_t>(bad.host);
            std::array<std::optional<std::string>, 3> values = {"good-a.lan", "good-b.lan:8080",
                                                                "good-c.lan:8443"};
            values[i] = bad.value;
            // In the registry round both sources have the same place and keys; the names starting
            // with lower- are what would show that the resolver went on past the bad value.
            const HostSource source = in_ini ? ini(values[0], values[1], values[2])
                                             : registry(values[0], values[1], values[2]);
            // A lower source naming the same host does not stand in for it.
            const ResolvedHosts got = resolve_hosts(
                {source, registry("lower-a.lan", "lower-b.lan", "lower-c.lan")}, defaults);
            SCOPED_TRACE(std::string(bad.value) + (in_ini ? " in the INI" : " in the registry"));
            ServiceHostNames expected = {"good-a.lan", "good-b.lan:8080", "good-c.lan:8443"};
            // For pictures.lan:0 on host a this gives image-host-a.invalid, good-b.lan:8080 and
            // good-c.lan:8443.
            expected[i] = defaults[i];
            EXPECT_EQ(got.hosts, expected);
            ASSERT_EQ(got.problems.size(), 1u);
            const std::string& message = got.problems[0];
            EXPECT_NE(message.find(source.place), std::string::npos) << message;
            // The value is quoted as the user typed it, with its case kept, as in host_b =
            // “HOST-B.INVALID:8443”.
            EXPECT_NE(message.find(source.keys[i] + " = “" + bad.value + "”"), std::string::npos)
                << message;
            EXPECT_NE(message.find(bad.reason), std::string::npos) << message;
            EXPECT_NE(message.find(host_categories(bad.host)), std::string::npos) << message;
            // A placeholder is no service to fall back on: its categories
            // keep their default sources.
            const std::string fallback = is_placeholder_host(defaults[i])
                                             ? "默认的图片来源"
                                             : "默认的图片服务 " + defaults[i];
            EXPECT_NE(message.find(fallback), std::string::npos) << message;
            // No placeholder name is shown but the one the user wrote.
            std::string written(bad.value);
            // Lower case lets HOST-B.INVALID:8443 count as a placeholder the user wrote. The bare
            // word invalid has no dot and stays under the strict check. The lambda takes unsigned
            // char because std::tolower is undefined for most negative values, and 图片.lan has
            // bytes above 127.
            std::transform(written.begin(), written.end(), written.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (written.find(".invalid") == std::string::npos) {
                EXPECT_EQ(message.find(".invalid"), std::string::npos) << message;
            } else if (is_placeholder_host(defaults[i])) {
                EXPECT_EQ(message.find(defaults[i]), std::string::npos) << message;
            }
        }
    }
}

// One rule wherever a host is named: an empty or blank value means "the
// default", as the installer writes it, with no message at every start. The
// next place down still applies, as for a key that is not there.
TEST(ResolveHosts, EmptyValuesMeanTheDefault) {
    using Value = std::optional<std::string>;
    // The last row shows how blank differs from bad: the blank INI value passes the question on to
    // the registry, whose value is refused, so the default is kept with one message. A bad INI
    // value would have ended the search there.
    const struct {
        Value in_ini;
        Value in_registry;
        std::string expected;
        std::optional<std::size_t> named_by;
        std::size_t problems;
    } cases[] = {
        {"", std::nullopt, defaults[0], std::nullopt, 0},
        {"   ", std::nullopt, defaults[0], std::nullopt, 0},
        {" \t ", "", defaults[0], std::nullopt, 0},
        {std::nullopt, "", defaults[0], std::nullopt, 0},
        {"", "reg-a.lan", "reg-a.lan", 1, 0},
        {"ini-a.lan", "", "ini-a.lan", 0, 0},
        {"", "pictures lan", defaults[0], std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("INI " + c.in_ini.value_or("(none)") + ", registry " +
                     c.in_registry.value_or("(none)"));
        const ResolvedHosts got =
            resolve_hosts({ini(c.in_ini, {}, {}), registry(c.in_registry, {}, {})}, defaults);
        EXPECT_EQ(got.hosts[0], c.expected);
        EXPECT_EQ(got.named_by[0], c.named_by);
        EXPECT_EQ(got.problems.size(), c.problems);
    }
}

// A value that is no text (a registry value of another type) is told with
// the reason the reader gave, not as a host name that is refused.
TEST(ResolveHosts, AValueThatIsNoTextIsToldWhy) {
    HostSource source = registry({}, "reg-b.lan", {});
    // The value itself stays an empty optional; the reason in the same slot is what keeps it from
    // passing as a key that is not there.
    source.unreadable[0] = "类型是 REG_DWORD，这里要字符串值（REG_SZ）";
    const ResolvedHosts got = resolve_hosts({ini({}, {}, {}), source}, defaults);
    EXPECT_EQ(got.hosts, (ServiceHostNames{defaults[0], "reg-b.lan", defaults[2]}));
    ASSERT_EQ(got.problems.size(), 1u);
    // The whole message is compared: place, key, reason, then the categories fed by host a. Its
    // default is a placeholder, so no fallback host is named.
    EXPECT_EQ(got.problems[0],
              "注册表 HKCU\\Software\\Vemrak\\WallpaperSwitcher 中的 HostA 无效：类型是 "
              "REG_DWORD，这里要字符串值（REG_SZ）。\n影视、女神、风景 将使用默认的图片来源。");
    // A place above it that names the host wins, and nothing is told.
    EXPECT_TRUE(resolve_hosts({ini("ini-a.lan", {}, {}), source}, defaults).problems.empty());
}

// Host a feeds categories 1 and 4, b feeds 2, and c feeds 5 over https. Ports and IPv6 brackets go
// into the URL unchanged, so the parsed form must keep them.
TEST(ResolveHosts, TheCategoryTableTakesTheResolvedHosts) {
    const CategoryTable table =
        make_category_table(ServiceHostNames{"a.lan:8080", "b.lan", "[fd00::2]:8443"});
    EXPECT_EQ(table.at(1).second, "http://a.lan:8080/api/yingshi/img.php");
    EXPECT_EQ(table.at(2).second, "http://b.lan/1920/1080/");
    EXPECT_EQ(table.at(4).second, "http://a.lan:8080/api/fengjing/img.php");
    EXPECT_EQ(table.at(5).second, "https://[fd00::2]:8443/img/acg.php");
}

TEST(ResolveHosts, EachProblemReadsInChinese) {
    const HostSource source = ini("pictures lan", "https://pictures.lan", "nas:0");
    const ResolvedHosts got = resolve_hosts({source}, defaults);
    ASSERT_EQ(got.problems.size(), 3u);
    for (std::string problem : got.problems) {
        // The names of the place, the keys and the default hosts are not words.
        for (const std::string& name : {source.place, source.keys[0], source.keys[1],
                                        source.keys[2], defaults[0], defaults[1], defaults[2]}) {
            // The search starts over after each cut until the name is gone. An empty name would be
            // found at 0 without end, so none of these strings may be empty.
            for (std::size_t at; (at = problem.find(name)) != std::string::npos;) {
                problem.erase(at, name.size());
            }
        }
        EXPECT_EQ(testing::faults_of(testing::without_quoted(problem)), "") << problem;
    }
}

}  // namespace
}  // namespace wallpaper
