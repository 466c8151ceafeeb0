#pragma once

#include <cstdint>
#include <string>

#include "switcher/sources/picture_source.h"

// "收藏这张": copies of pictures the user wants to keep, in a folder of the
// user's that the program never cleans up.
namespace wallpaper {

// The favourites folder's name inside the storage folder.
inline constexpr const char* favourites_folder_name = "收藏";

// The file name for a kept picture: its local date and its origin, such as
// "2026-12-18 Wallhaven 8x1v2o.jpg"; characters no file name may hold become
// "_", and a long origin is cut.
std::string favourite_name(const PictureOrigin& origin, std::int64_t time,
                           const std::string& extension);

struct KeptPicture {
    std::string path;          // the copy (UTF-8)
    bool folder_made = false;  // the folder did not exist before
};

// Copies the picture file `picture` (shown at `time`, from `origin`) into
// `folder`, made when missing, under favourite_name; a name taken already
// gets " (2)", " (3)", ... so nothing there is ever overwritten. Throws
// FileError.
KeptPicture keep_picture(const std::string& picture, const std::string& folder,
                         const PictureOrigin& origin, std::int64_t time);

}  // namespace wallpaper
