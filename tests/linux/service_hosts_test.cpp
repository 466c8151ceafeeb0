#include "linux/service_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace wallpaper {
namespace {

struct HostCase {
    const char* value;
    const char* scheme;
    const char* expected;  // nullptr: refused
};

TEST(ServiceHosts, ValuesTakenAndRefused) {
    const HostCase cases[] = {
        {"pictures.lan", "http", "pictures.lan"},
        {"192.168.1.20:8080", "http", "192.168.1.20:8080"},
        {"[fd00::2]:8443", "https", "[fd00::2]:8443"},
        {"  nas.local  ", "http", "nas.local"},
        {"http://nas.local:8080/", "http", "nas.local:8080"},
        {"https://nas.local", "https", "nas.local"},
        {"localhost:08080", "http", "localhost:8080"},
        {"", "http", nullptr},
        {"nas local", "http", nullptr},
        {"https://nas.local/", "http", nullptr},  // another scheme
        {"http://nas.local/api/", "http", nullptr},
        {"nas.local:0", "http", nullptr},
        {"nas.local:65536", "http", nullptr},
        {"nas.local:", "http", nullptr},
        {"user@nas.local", "http", nullptr},
        {"nas.local/img", "http", nullptr},
        {"[fd00::2", "http", nullptr},
        {"-nas", "http", nullptr},
        {"nas.local:80x", "http", nullptr},
        {":8080", "http", nullptr},
        {"http://", "http", nullptr},
    };
    for (const HostCase& c : cases) {
        std::string reason;
        const auto host = parse_host(c.value, c.scheme, reason);
        if (c.expected) {
            EXPECT_EQ(host, std::optional<std::string>(c.expected)) << c.value;
        } else {
            EXPECT_FALSE(host) << c.value << " taken as " << host.value_or("");
            EXPECT_FALSE(reason.empty()) << c.value;
        }
    }
}

TEST(ServiceHosts, FileOverDefaultsAndARefusedValueKeepsItsDefault) {
    testing::TempDir dir;
    const ServiceHosts defaults{"a.invalid", "picsum.photos", "c.invalid"};
    const auto file = dir.path() / "wallpaper-switcher.ini";
    // No file: the defaults, and nothing to say.
    HostSettings settings = read_host_settings(file.string(), defaults);
    EXPECT_EQ(settings.hosts.host_a, "a.invalid");
    EXPECT_TRUE(settings.refused.empty());
    EXPECT_TRUE(settings.source.empty());

    std::ofstream(file) << "# mine\n[services]\nhost_a=nas.lan:8080\nhost_c=ftp://x\n";
    settings = read_host_settings(file.string(), defaults);
    EXPECT_EQ(settings.hosts.host_a, "nas.lan:8080");
    EXPECT_EQ(settings.hosts.host_b, "picsum.photos");
    EXPECT_EQ(settings.hosts.host_c, "c.invalid");
    ASSERT_EQ(settings.refused.size(), 1u);
    EXPECT_EQ(settings.refused[0].key, "host_c");
    EXPECT_EQ(settings.refused[0].value, "ftp://x");
    EXPECT_EQ(settings.source, file.string());
}

}  // namespace
}  // namespace wallpaper
