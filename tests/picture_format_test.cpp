#include "switcher/picture_format.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace wallpaper
