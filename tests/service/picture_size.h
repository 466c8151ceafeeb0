#pragma once

#include <optional>
#include <string>

#include "switcher/sources/picture_format.h"

// A picture's width and height read from its header, for the tests that check
// the scaling host's answers.
namespace wallpaper::testing {

struct PictureSize {
    unsigned width = 0;
    unsigned height = 0;
};

// JPEG, PNG, GIF or BMP; nothing for anything else.
inline std::optional<PictureSize> picture_size(const std::string& bytes) {
    const auto info = picture_info(bytes);
    if (!info) return std::nullopt;
    return PictureSize{info->width, info->height};
}

}  // namespace wallpaper::testing
