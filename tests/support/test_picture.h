#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The pictures the loopback server sends, made and checked without the server:
// the Windows tests check under Wine what they received.
namespace wallpaper::testing {

inline std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

inline void put_u16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

inline void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, value & 0xffff);
    put_u16(out, value >> 16);
}

constexpr std::size_t kBmpHeaderSize = 54;

inline std::size_t bmp_row_size(int width) {
    return (static_cast<std::size_t>(width) * 3 + 3) & ~3u;
}

// File header and BITMAPINFOHEADER of an uncompressed bottom-up 24-bit BMP.
inline std::string bmp_header(int width, int height) {
    auto pixel_bytes = bmp_row_size(width) * static_cast<std::size_t>(height);
    std::string out;
    out.reserve(kBmpHeaderSize);
    out += "BM";
    put_u32(out, static_cast<std::uint32_t>(kBmpHeaderSize + pixel_bytes));
    put_u32(out, 0);
    put_u32(out, kBmpHeaderSize);
    put_u32(out, 40);
    put_u32(out, static_cast<std::uint32_t>(width));
    put_u32(out, static_cast<std::uint32_t>(height));
    put_u16(out, 1);
    put_u16(out, 24);
    put_u32(out, 0);  // BI_RGB
    put_u32(out, static_cast<std::uint32_t>(pixel_bytes));
    put_u32(out, 2835);  // 72 dpi
    put_u32(out, 2835);
    put_u32(out, 0);
    put_u32(out, 0);
    return out;
}

// A diagonal blend between a colour of the endpoint and one that moves with
// every picture. The first pixel holds the serial itself, which makes any two
// pictures of one server differ even where the blend repeats.
inline std::string make_bmp(int width, int height, std::uint32_t path_hash, std::uint32_t serial) {
    std::string out = bmp_header(width, height);
    auto row_size = bmp_row_size(width);
    out.resize(kBmpHeaderSize + row_size * static_cast<std::size_t>(height), '\0');
    std::uint32_t moving = path_hash ^ (serial * 2654435761u);
    auto channel = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); };
    int span = std::max(1, width + height - 2);
    for (int y = 0; y < height; ++y) {
        char* row = out.data() + kBmpHeaderSize + row_size * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            int t = x + y;
            for (int shift = 0; shift < 24; shift += 8) {
                int from = channel(path_hash, shift);
                int to = channel(moving, shift);
                row[x * 3 + shift / 8] = static_cast<char>(from + (to - from) * t / span);
            }
        }
    }
    char* first = out.data() + kBmpHeaderSize;
    first[0] = static_cast<char>(serial & 0xff);
    first[1] = static_cast<char>((serial >> 8) & 0xff);
    first[2] = static_cast<char>((serial >> 16) & 0xff);
    return out;
}

// True when `bytes` is exactly a picture the server makes for `picture_path`
// (any size and serial): whole, and nothing of another picture in it.
inline bool is_served_picture(const std::string& bytes, std::string_view picture_path) {
    if (bytes.size() < kBmpHeaderSize + 3 || bytes.compare(0, 2, "BM") != 0) return false;
    auto u32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    const std::uint32_t width = u32(18);
    const std::uint32_t height = u32(22);
    if (width == 0 || height == 0 || width > 20000 || height > 20000) return false;
    const auto* first = reinterpret_cast<const unsigned char*>(bytes.data() + kBmpHeaderSize);
    const std::uint32_t serial = first[0] | (first[1] << 8) | (first[2] << 16);
    return bytes ==
           make_bmp(static_cast<int>(width), static_cast<int>(height), fnv1a(picture_path), serial);
}

}  // namespace wallpaper::testing
