#pragma once

#include <string>

namespace wallpaper {

// The folder the picture is kept in: 壁纸 in the user's pictures folder (as
// `xdg-user-dir PICTURES` names it), or in ~/Pictures when none is set.
std::string picture_folder();

}  // namespace wallpaper
