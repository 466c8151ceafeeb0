#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace wallpaper {

// Bytes needed to recognise every supported format.
inline constexpr std::size_t picture_signature_size = 8;

// True when `head` (the first bytes of a body) starts with the signature of a
// format the desktop shows as wallpaper: JPEG, PNG, BMP or GIF.
bool looks_like_picture(std::string_view head);

// The file name extension for a picture starting with `head`: "jpg", "png",
// "gif" or "bmp"; "picture" for anything else.
std::string_view picture_extension(std::string_view head);

struct PictureInfo {
    const char* type = "";  // "JPEG", "PNG", "BMP" or "GIF"
    unsigned width = 0;
    unsigned height = 0;
};

// The format and pixel size from a picture's header; nothing when `bytes` do
// not start with a readable header of one of those formats.
std::optional<PictureInfo> picture_info(std::string_view bytes);

}  // namespace wallpaper
