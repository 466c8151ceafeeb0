#pragma once

#include <optional>
#include <string>

// A picture's width and height read from its header, for the tests that check
// the scaling host's answers.
namespace wallpaper::testing {

struct PictureSize {
    unsigned width = 0;
    unsigned height = 0;
};

inline unsigned big_endian_16(const std::string& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

// JPEG (from its frame header) or PNG (from IHDR); nothing for anything else.
inline std::optional<PictureSize> picture_size(const std::string& b) {
    if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
        return PictureSize{big_endian_16(b, 16) << 16 | big_endian_16(b, 18),
                           big_endian_16(b, 20) << 16 | big_endian_16(b, 22)};
    }
    if (b.size() < 4 || b.compare(0, 3, "\xff\xd8\xff") != 0) return std::nullopt;
    std::size_t at = 2;
    while (at + 9 <= b.size() && static_cast<unsigned char>(b[at]) == 0xff) {
        const unsigned marker = static_cast<unsigned char>(b[at + 1]);
        // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
            marker != 0xcc) {
            return PictureSize{big_endian_16(b, at + 7), big_endian_16(b, at + 5)};
        }
        at += 2 + big_endian_16(b, at + 2);
    }
    return std::nullopt;
}

}  // namespace wallpaper::testing
