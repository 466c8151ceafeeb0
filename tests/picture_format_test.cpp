#include "switcher/sources/picture_format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace wallpaper {
namespace {

using namespace std::string_literals;

TEST(PictureFormat, RecognisesTheFormatsTheDesktopShows) {
    const std::string pictures[] = {
        "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "\xFF\xD8\xFF\xE1"s, "\x89PNG\r\n\x1A\n\0\0"s,
        "BM\x36\x00\x0C\x00"s,           "GIF87a\x01\x00"s,   "GIF89a"s,
    };
    for (const auto& head : pictures) EXPECT_TRUE(looks_like_picture(head)) << head;
}

TEST(PictureFormat, RefusesEverythingElse) {
    const std::string others[] = {
        ""s,
        "B"s,
        "\xFF\xD8"s,  // too short to be a JPEG
        "\x89PNG\r\n"s,
        "GIF88a"s,
        "<!DOCTYPE html><html>"s,
        "<html><body>404</body></html>"s,
        "{\"error\":\"rate limited\"}"s,
        "\x1F\x8B\x08\x00"s,  // gzip, i.e. still coded
        "RIFF\0\0\0\0WEBP"s,
        " BM"s,
    };
    for (const auto& head : others) EXPECT_FALSE(looks_like_picture(head)) << head;
}

// Headers as encoders write them: a JPEG with an APP0 segment before its
// frame, a PNG's IHDR, a GIF's screen size, a BMP stored bottom-up and one
// stored top-down (negative height).
TEST(PictureFormat, NamesTheExtensionAFileOfThePictureGets) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "jpg"},
        {"\x89PNG\r\n\x1A\n"s, "png"},
        {"GIF89a"s, "gif"},
        {"BM\x36\x00"s, "bmp"},
        // Anything else, a cut JPEG included, gets a name that no viewer
        // takes for a format.
        {"\xFF\xD8"s, "picture"},
        {"<html>"s, "picture"},
        {""s, "picture"},
    };
    for (const auto& [head, extension] : cases)
        EXPECT_EQ(picture_extension(head), extension) << head;
}

TEST(PictureFormat, ReadsTypeAndSizeFromTheHeader) {
    struct Case {
        std::string bytes;
        const char* type;
        unsigned width;
        unsigned height;
    };
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
         "\xFF\xC0\x00\x11\x08\x04\x38\x07\x80\x03"s,
         "JPEG", 1920, 1080},
        {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x01\x00\x00\x00\x00\xC8"s, "PNG", 256, 200},
        {"GIF89a\x40\x01\xF0\x00"s, "GIF", 320, 240},
        {"BM"s + std::string(12, '\0') + "\x28\x00\x00\x00\x08\x00\x00\x00\x06\x00\x00\x00"s, "BMP",
         8, 6},
        {"BM"s + std::string(12, '\0') + "\x28\x00\x00\x00\x08\x00\x00\x00\xFA\xFF\xFF\xFF"s, "BMP",
         8, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto info = picture_info(c.bytes);
        ASSERT_TRUE(info);
        EXPECT_STREQ(info->type, c.type);
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
    }
}

TEST(PictureFormat, NoSizeFromCutOrForeignHeaders) {
    const std::string others[] = {
        "\xFF\xD8\xFF\xE0\x00\x10JFIF"s,        // cut before the frame header
        "\xFF\xD8\xFF\xE0\x00\x01xxxxxxxxxx"s,  // a segment length below 2
        "\x89PNG\r\n\x1A\n\x00\x00"s,
        "GIF89a\x40"s,
        "BM\x36\x00\x0C\x00"s,
        "<html></html>"s,
    };
    for (const auto& bytes : others) EXPECT_FALSE(picture_info(bytes)) << bytes;
}

}  // namespace
}  // namespace wallpaper
