// The Linux program with Bing's and Wallhaven's addresses (`base=`) pointing
// at the loopback stand-ins of tests/support/public_services.h: the categories
// that use them change the wallpaper, and "图片出处" opens each picture's page.
#include "tests/linux/program_fixture.h"
#include "tests/support/picture_server.h"

namespace wallpaper {
namespace {

class PublicSources : public Program {
protected:
    bool asked(const testing::PictureServer& server, const std::string& path) {
        for (const testing::ApiRequest& request : server.api_log()) {
            if (request.path == path) return true;
        }
        return false;
    }
};

TEST_F(PublicSources, BingAndWallhavenAtTheirAddressesChangeTheWallpaper) {
    testing::PictureServer server(testing::ServerOptions{});
    const std::string base = "http://" + server.host();
    // 二次元 (first in force) from Bing, 影视 from Wallhaven with its own
    // search; the hosts of the picture service stay for the others.
    std::ofstream(settings_file(), std::ios::app)
        << "[erciyuan]\nsource=bing\nbase=" << base << "\n"
        << "[yingshi]\nsource=wallhaven\nbase=" << base << "\n";
    const fs::path opened = record_default_opener();
    // Where the program keeps the public sources' pictures.
    const fs::path cache_home = home_.path() / "cache home";
    environment_.set("XDG_CACHE_HOME", cache_home.string());
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // Slowed right down: after the first picture only the buttons change it.
    click_in(*window, 190, 42);
    screen_->key(XK_a, XK_Control_L);
    for (KeySym k : {XK_9, XK_9}) screen_->key(k);

    ASSERT_TRUE(eventually([&] { return screen_->root_pixmap().has_value(); }, 20s)) << log();
    EXPECT_TRUE(asked(server, "/HPImageArchive.aspx")) << log();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string picture = server.last_picture();
            return !picture.empty() && testing::read_file(image()) == picture;
        },
        10s))
        << log();
    const fs::path cached = cache_home / "wallpaper-switcher" / "erciyuan";
    EXPECT_TRUE(fs::is_directory(cached) && !fs::is_empty(cached)) << "nothing kept in " << cached;
    // The label's tooltip says where the picture came from once it is on the
    // desktop (and 图片出处 knows it from then on).
    ASSERT_TRUE(label_tooltip_shows(*window, 20s)) << log();
    choose_from_menu(*window, 5);  // 图片出处: Bing's page about the day's picture
    EXPECT_TRUE(eventually(
        [&] { return testing::read_file(opened).starts_with("https://www.bing.com/search?q=day"); },
        10s))
        << testing::read_file(opened) << log();

    ASSERT_TRUE(change_category(*window));  // 影视
    const auto before = screen_->root_pixmap();
    click_in(*window, 120, 12);  // 下一张>>
    ASSERT_TRUE(eventually([&] { return screen_->root_pixmap() != before; }, 20s)) << log();
    EXPECT_EQ(testing::read_file(image()), server.last_picture());
    // Usable again once the picture is applied, origin and all (女神 next).
    ASSERT_TRUE(change_category(*window));
    bool searched = false;
    for (const testing::ApiRequest& request : server.api_log()) {
        if (request.path != "/api/v1/search") continue;
        const auto query = request.params.find("q");
        const auto size = request.params.find("atleast");
        searched = query != request.params.end() && query->second == "movies" &&
                   size != request.params.end() && size->second == "1600x900";
    }
    // Its own search, for pictures at least as large as this screen.
    EXPECT_TRUE(searched) << "影视's search was not asked as it should be";
    std::filesystem::remove(opened);
    choose_from_menu(*window, 5);  // 图片出处: the picture's Wallhaven page
    EXPECT_TRUE(eventually(
        [&] { return testing::read_file(opened).starts_with("http://" + server.host() + "/w/"); },
        10s))
        << testing::read_file(opened) << log();
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

}  // namespace
}  // namespace wallpaper
