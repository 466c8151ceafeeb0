#pragma once

#include <cstddef>
#include <string_view>

namespace wallpaper {

// Bytes needed to recognise every supported format.
inline constexpr std::size_t picture_signature_size = 8;

// True when `head` (the first bytes of a body) starts with the signature of a
// format the desktop shows as wallpaper: JPEG, PNG, BMP or GIF.
bool looks_like_picture(std::string_view head);

}  // namespace wallpaper
