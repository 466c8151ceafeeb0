// What the system tells the sources: the screen's size from a real X server,
// and the cache folder from the environment.
#include <gtest/gtest.h>
#include <pwd.h>

#include "platform/system_info.h"
#include "session_processes.h"

namespace wallpaper {
namespace {

// The server lives as long as the screen object, and DISPLAY names it before the size is read.
// 1280x800 differs from the fallback of the next test, so a failed query can't pass here.
TEST(PrimaryScreen, IsTheXDisplaysSize) {
    testing::VirtualScreen screen("1280x800x24");
    testing::ScopedEnvironment environment;
    environment.set("DISPLAY", screen.name());
    const ScreenSize size = primary_screen_size();
    EXPECT_EQ(size.width, 1280);
    EXPECT_EQ(size.height, 800);
}

TEST(PrimaryScreen, WithoutADisplayIsFullHd) {
    for (const char* display : {"", ":987"}) {  // none set; one nobody serves
        testing::ScopedEnvironment environment;
        environment.set("DISPLAY", display);
        const ScreenSize size = primary_screen_size();
        EXPECT_EQ(size.width, 1920) << display;
        EXPECT_EQ(size.height, 1080) << display;
    }
}

TEST(CacheFolder, FollowsTheXdgRules) {
    // The account database doesn't depend on HOME, so the last row's expectation holds while the
    // test blanks that variable.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    // Copied at once: a later getpwuid call may overwrite the entry.
    const std::string account_home = user->pw_dir;
    struct Case {
        const char* cache_home;
        const char* home;
        std::string folder;
    };
    // An absolute XDG_CACHE_HOME wins over HOME. A relative one counts as unset, so
    // "relative/cache" gives /home/someone/.cache, and with both empty the account's home takes
    // over.
    const Case cases[] = {
        {"/var/cache/someone", "/home/someone", "/var/cache/someone/wallpaper-switcher"},
        {"relative/cache", "/home/someone", "/home/someone/.cache/wallpaper-switcher"},
        {"", "/home/someone", "/home/someone/.cache/wallpaper-switcher"},
        {"", "", account_home + "/.cache/wallpaper-switcher"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnvironment environment;
        environment.set("XDG_CACHE_HOME", c.cache_home);
        environment.set("HOME", c.home);
        EXPECT_EQ(user_cache_folder(), c.folder) << c.cache_home << " " << c.home;
    }
}

}  // namespace
}  // namespace wallpaper
