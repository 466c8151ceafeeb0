// The Linux program's settings file: the hosts it names, checked by the same
// rules as on Windows (switcher/service_hosts.h, tested there).
#include "linux/service_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace wallpaper {
namespace {

const ServiceHostNames defaults{"a.invalid", "picsum.photos", "c.invalid"};

TEST(LinuxHostSettings, NoFileKeepsTheBuiltInHosts) {
    testing::TempDir dir;
    const ResolvedHosts resolved =
        read_host_settings((dir.path() / "wallpaper-switcher.ini").string(), defaults);
    EXPECT_EQ(resolved.hosts, defaults);
    EXPECT_TRUE(resolved.problems.empty());
}

TEST(LinuxHostSettings, FileOverDefaultsAndARefusedValueKeepsItsDefault) {
    testing::TempDir dir;
    const auto file = dir.path() / "wallpaper-switcher.ini";
    std::ofstream(file) << "# mine\n[services]\nhost_a=NAS.lan:08080\nhost_b=http://pics.lan/\n"
                           "host_c=ftp://x\n";
    const ResolvedHosts resolved = read_host_settings(file.string(), defaults);
    EXPECT_EQ(resolved.hosts[0], "nas.lan:8080");
    EXPECT_EQ(resolved.hosts[1], "pics.lan");
    EXPECT_EQ(resolved.hosts[2], "c.invalid");
    ASSERT_EQ(resolved.problems.size(), 1u);
    // The message names the file, the key and the value.
    EXPECT_NE(resolved.problems[0].find(file.string()), std::string::npos) << resolved.problems[0];
    EXPECT_NE(resolved.problems[0].find("host_c"), std::string::npos) << resolved.problems[0];
    EXPECT_NE(resolved.problems[0].find("ftp://x"), std::string::npos) << resolved.problems[0];
}

}  // namespace
}  // namespace wallpaper
