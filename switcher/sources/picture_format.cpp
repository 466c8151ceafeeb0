/*
 * Tells a picture's format, and where asked its pixel size, from its leading bytes alone, without
 * decoding it. The checks are independent and keep no state, so callers may use them in any order.
 * Sizes sit at fixed offsets except in JPEG, whose segments have to be walked. The byte readers
 * check no bounds, so each caller tests the length first.
 */
#include "switcher/sources/picture_format.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace wallpaper {
namespace {

// The cast keeps bytes from 0x80 up from turning negative where char is signed, which would spoil
// the shifts and comparisons.
unsigned byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
unsigned big_endian_16(std::string_view b, std::size_t at) {
    return byte_at(b, at) << 8 | byte_at(b, at + 1);
}
unsigned little_endian_16(std::string_view b, std::size_t at) {
    return byte_at(b, at + 1) << 8 | byte_at(b, at);
}
std::uint32_t little_endian_32(std::string_view b, std::size_t at) {
    return little_endian_16(b, at + 2) << 16 | little_endian_16(b, at);
}

std::optional<PictureInfo> jpeg_info(std::string_view b) {
    // Segments from the start of image to the first frame header; a segment's
    // length counts its own two length bytes.
    std::size_t at = 2;
    // Nine bytes reach the end of a frame header's width, the furthest read below; data cut off
    // before that gives no size.
    while (at + 9 <= b.size() && byte_at(b, at) == 0xff) {
        const unsigned marker = byte_at(b, at + 1);
        // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
            marker != 0xcc) {
            return PictureInfo{"JPEG", big_endian_16(b, at + 7), big_endian_16(b, at + 5)};
        }
        const unsigned length = big_endian_16(b, at + 2);
        if (length < 2) return std::nullopt;
        // The marker's two bytes come on top of the length: a segment at 2 with length 16 puts the
        // next marker at 20.
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

std::string_view picture_extension(std::string_view head) {
    if (head.starts_with("\xff\xd8\xff")) return "jpg";
    if (head.starts_with("\x89PNG")) return "png";
    if (head.starts_with("GIF8")) return "gif";
    if (head.starts_with("BM")) return "bmp";
    return "picture";
}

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

std::optional<PictureInfo> picture_info(std::string_view b) {
    // 24 bytes cover the width at 16 to 19 and the height at 20 to 23.
    if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n")) {
        return PictureInfo{"PNG", big_endian_16(b, 16) << 16 | big_endian_16(b, 18),
                           big_endian_16(b, 20) << 16 | big_endian_16(b, 22)};
    }
    if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) {
        return PictureInfo{"GIF", little_endian_16(b, 6), little_endian_16(b, 8)};
    }
    if (b.size() >= 26 && b.starts_with("BM")) {
        // BITMAPINFOHEADER and later; a negative height means top-down rows.
        if (little_endian_32(b, 14) < 40) return std::nullopt;
        const auto height = static_cast<std::int32_t>(little_endian_32(b, 22));
        // Widened before abs, as the lowest 32-bit value has no positive counterpart in 32 bits;
        // -1080 gives 1080.
        return PictureInfo{"BMP", little_endian_32(b, 18),
                           static_cast<unsigned>(std::abs(static_cast<long long>(height)))};
    }
    if (b.size() >= 4 && b.starts_with("\xff\xd8\xff")) return jpeg_info(b);
    return std::nullopt;
}

}  // namespace wallpaper
