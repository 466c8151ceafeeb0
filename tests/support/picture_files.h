#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_picture.h"

// Picture files of each format the desktop shows, different from each other,
// for the folder source's tests and benchmark.
namespace wallpaper::testing {

enum class PictureKind { jpeg, png, bmp, gif };

// The file's bytes: a header of the format and a tail that holds `serial`.
inline std::string picture_bytes(PictureKind kind, std::uint32_t serial) {
    std::string bytes;
    switch (kind) {
        case PictureKind::jpeg:
            // SOI, then a frame header (SOF0) of 640×480.
            bytes = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03", 12);
            break;
        case PictureKind::png:
            bytes = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
            break;
        case PictureKind::bmp:
            return make_bmp(4, 4, 7, serial);
        case PictureKind::gif:
            bytes = "GIF89a";
            break;
    }
    bytes += " picture " + std::to_string(serial);
    return bytes;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void write_picture(const std::filesystem::path& path, std::uint32_t serial,
                          PictureKind kind = PictureKind::bmp) {
    write_bytes(path, picture_bytes(kind, serial));
}

}  // namespace wallpaper::testing
