#pragma once

#include <string>

namespace wallpaper {

// The user's Pictures folder (the known folder, wherever the user moved it),
// UTF-8. Throws FileError when the system names none.
std::string user_pictures_folder();

}  // namespace wallpaper
