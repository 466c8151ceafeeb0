#include "switcher/picture_format.h"

#include <array>

namespace wallpaper {

bool looks_like_picture(std::string_view head) {
    using namespace std::string_view_literals;
    static constexpr std::array signatures = {
        "\xFF\xD8\xFF"sv,       // JPEG (SOI followed by a marker)
        "\x89PNG\r\n\x1A\n"sv,  // PNG
        "BM"sv,                 // BMP
        "GIF87a"sv,
        "GIF89a"sv,
    };
    for (const auto signature : signatures) {
        if (head.starts_with(signature)) return true;
    }
    return false;
}

}  // namespace wallpaper
