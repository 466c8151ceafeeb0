/*
 * Screen size comes from the X server and the cache path from environment variables, with the
 * password database as last resort; an unavailable display yields the default size, but an unknown
 * home throws.
 */
#include <X11/Xlib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/system_info.h"

namespace wallpaper {
namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Unset and empty variables both give "", so callers need one test and no string is built from
// null.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

ScreenSize primary_screen_size() {
    if (environment("DISPLAY").empty()) return {};
    const std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(nullptr));
    if (!display) return {};
    const int screen = DefaultScreen(display.get());
    // This spans the whole X screen: two 1920-wide monitors joined side by side give 3840.
    const int width = DisplayWidth(display.get(), screen);
    const int height = DisplayHeight(display.get(), screen);
    if (width <= 0 || height <= 0) return {};
    return {width, height};
}

std::string user_cache_folder() {
    // The XDG base directory rules: a relative XDG_CACHE_HOME is ignored.
    const std::string cache_home = environment("XDG_CACHE_HOME");
    if (cache_home.starts_with('/')) return cache_home + "/wallpaper-switcher";
    std::string home = environment("HOME");
    if (home.empty()) {
        // The record lives in static storage that later calls may overwrite, so its path is copied
        // at once.
        const passwd* user = ::getpwuid(::getuid());
        if (user && user->pw_dir) home = user->pw_dir;
    }
    if (home.empty()) throw std::runtime_error("找不到用户的主文件夹（HOME 没有设置）");
    return home + "/.cache/wallpaper-switcher";
}

}  // namespace wallpaper
