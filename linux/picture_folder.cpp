#include "linux/picture_folder.h"

#include <glib.h>

namespace wallpaper {

std::string picture_folder() {
    // GLib reads the same user-dirs.dirs as xdg-user-dir, without a process.
    g_reload_user_special_dirs_cache();
    const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    const std::string base =
        pictures ? std::string(pictures) : std::string(g_get_home_dir()) + "/Pictures";
    return base + "/壁纸";
}

}  // namespace wallpaper
