// Which links "图片出处" hands to the browser: a picture service or a public
// source names them, so only web pages go.
#include "linux/picture_origin.h"

#include <gtest/gtest.h>

namespace wallpaper {
namespace {

TEST(PictureOrigin, OnlyWebPagesGoToTheBrowser) {
    struct Case {
        const char* link;
        bool web;
    };
    const Case cases[] = {
        {"https://wallhaven.cc/w/94x38z", true},
        {"HTTP://cn.bing.com/search?q=%E9%A3%8E%E6%99%AF&form=hpcapt", true},
        {"http://127.0.0.1:8080/page", true},
        {"https://[::1]:8443/", true},
        {"https:///no-host", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"/home/me/图片/a.png", false},
        {"", false},
        {"ftp://files.example/a.jpg", false},
        {"mailto:someone@example.com", false},
        {" https://leading.blank", false},
        {"https://a b/", false},
        {"x-scheme-handler:https://x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_web_link(c.link), c.web) << c.link;
}

}  // namespace
}  // namespace wallpaper
