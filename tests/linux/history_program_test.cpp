// The history of the Linux program as a user reaches it: the switches a
// second start hands over (--previous, --keep, --refuse, --history), the
// window's menu by mouse and keyboard, and the "最近的壁纸" window.
#include "tests/linux/program_fixture.h"

#include <iterator>

namespace wallpaper {
namespace {

constexpr const char* history_title = "最近的壁纸";
// Three pictures, each of its own colour.
constexpr Rgb folder_colours[] = {0x20a0a0, 0xa02080, 0x808020};

class History : public Program {
protected:
    // 二次元 (the first start's category) from a folder of three pictures,
    // with the interval 99 minutes: only the button and the switches change
    // the picture.
    void SetUp() override {
        Program::SetUp();
        folder_ = home_.path() / "三张";
        fs::create_directories(folder_);
        const char* names[] = {"a.png", "b.png", "c.png"};
        for (int i = 0; i < 3; ++i) {
            pictures_.push_back(png_of(folder_colours[i]));
            std::ofstream(folder_ / names[i], std::ios::binary) << pictures_.back();
        }
        write_settings("99");
    }
    // The test's services, 二次元 from the folder, and `interval` kept from
    // the last start.
    void write_settings(const std::string& interval) {
        std::ofstream(settings_file())
            << "[services]\nhost_a=" << required_environment("WALLPAPER_TEST_HTTP_HOST")
            << "\nhost_b=http://" << required_environment("WALLPAPER_TEST_HTTP_HOST")
            << "/\nhost_c=" << required_environment("WALLPAPER_TEST_HTTPS_HOST")
            << "\n[erciyuan]\nsource=folder\nfolder=" << folder_.string()
            << "\n[switcher]\ncategory=erciyuan\ninterval=" << interval << "\n";
    }

    fs::path favourites() const { return home_.path() / "Pictures" / "壁纸" / "收藏"; }
    // The kept pictures' contents, in no order. A keep under way writes a
    // hidden part file first (".<pid>-<n>.part"), which is no kept picture.
    std::vector<std::string> favourite_pictures() const {
        std::vector<std::string> found;
        if (!fs::is_directory(favourites())) return found;
        for (const auto& file : fs::directory_iterator(favourites())) {
            if (file.path().filename().string().starts_with('.')) continue;
            found.push_back(testing::read_file(file.path()));
        }
        return found;
    }
    // Clicks " 下一张>> " once the window takes input; the picture it
    // brought, once it is on the desktop and the window takes input again.
    // (The desktop, not the file, says which picture a click brought: the
    // start's own cycle saves its picture to the file too, and applies it
    // only after the interval.)
    std::string next_picture(Window window) {
        if (!eventually([&] { return usable(window); }, 20s)) throw std::runtime_error("busy");
        const std::string before = on_desktop();
        click_in(window, 120, 12);
        std::string now;
        if (!eventually(
                [&] {
                    now = on_desktop();
                    return !now.empty() && now != before && testing::read_file(image()) == now &&
                           usable(window);
                },
                20s)) {
            throw std::runtime_error("no next picture\n" + log());
        }
        return now;
    }
    // The folder's picture the desktop shows, by its colour; empty for none.
    std::string on_desktop() {
        const Rgb shown = screen_->pixel(400, 400);
        for (std::size_t i = 0; i < pictures_.size(); ++i) {
            if (near(shown, folder_colours[i], 6)) return pictures_[i];
        }
        return {};
    }
    // A second start with `option`, which hands it over and ends.
    void hand_over(const std::string& option) {
        BackgroundProcess second = start({option});
        EXPECT_EQ(second.wait_for_exit(20s), 0) << option << "\n" << log();
    }
    // The picture file, once it holds `bytes` and the window takes input.
    bool image_becomes(Window window, const std::string& bytes) {
        return eventually([&] { return testing::read_file(image()) == bytes && usable(window); },
                          20s);
    }

    // The colour the folder's picture `bytes` was made in.
    Rgb colour_of(const std::string& bytes) const {
        for (std::size_t i = 0; i < pictures_.size(); ++i) {
            if (pictures_[i] == bytes) return folder_colours[i];
        }
        throw std::runtime_error("not a picture of the folder");
    }

    fs::path folder_;
    std::vector<std::string> pictures_;
};

// "上一张" goes back one picture each time it is asked for, to the very
// bytes shown before.
TEST_F(History, PreviousBringsBackThePicturesShownBefore) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    const std::string first = next_picture(*window);
    const std::string second = next_picture(*window);
    const std::string third = next_picture(*window);
    ASSERT_NE(first, second);
    ASSERT_NE(second, third);

    hand_over("--previous");
    ASSERT_TRUE(image_becomes(*window, second)) << log();
    hand_over("--previous");
    ASSERT_TRUE(image_becomes(*window, first)) << log();
    // On the desktop too, away from the window.
    const Rgb colour = colour_of(first);
    EXPECT_TRUE(eventually([&] { return near(screen_->pixel(400, 400), colour, 6); }, 10s))
        << std::hex << screen_->pixel(400, 400) << " on the desktop, not " << colour;
    // The history kept one copy each, in the picture cache.
    const fs::path copies = home_.path() / ".cache" / "wallpaper-switcher" / "history";
    int kept = 0;
    for (const auto& file : fs::directory_iterator(copies)) {
        kept += file.path().filename() != "history.json";
    }
    // The third may be the first again.
    EXPECT_EQ(kept, third == first ? 2 : 3);
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

// "收藏这张" copies the picture on the desktop into 收藏 in the picture
// folder, never over another; the first time a box says where.
TEST_F(History, KeepLeavesACopyInTheFavouritesAndSaysWhereTheFirstTime) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    const std::string shown = next_picture(*window);

    hand_over("--keep");
    ASSERT_TRUE(eventually([&] { return favourite_pictures().size() == 1; }, 20s)) << log();
    EXPECT_EQ(favourite_pictures().front(), shown);
    ASSERT_TRUE(dismiss("收藏这张")) << "the first keep did not say where\n" << log();

    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s));
    hand_over("--keep");
    ASSERT_TRUE(eventually([&] { return favourite_pictures().size() == 2; }, 20s)) << log();
    for (const std::string& kept : favourite_pictures()) EXPECT_EQ(kept, shown);
    EXPECT_FALSE(eventually([&] { return screen_->window("收藏这张").has_value(); }, 2s))
        << "said again";
    // No part file of either keep is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(favourites()), fs::directory_iterator()), 2);
    EXPECT_TRUE(program.running());
}

// "不要这张": the next picture comes at once, and the refused one never
// again, over many cycles from a folder of three, also after a new start;
// the list is kept in the settings folder.
TEST_F(History, ARefusedPictureNeverComesBack) {
    std::string refused;
    {
        BackgroundProcess program = start();
        const auto window = screen_->wait_for_window(title);
        ASSERT_TRUE(window) << log();
        refused = next_picture(*window);
        hand_over("--refuse");
        ASSERT_TRUE(eventually(
            [&] {
                const std::string now = testing::read_file(image());
                return !now.empty() && now != refused && usable(*window);
            },
            20s))
            << "no next picture at once\n"
            << log();
        EXPECT_TRUE(
            fs::exists(home_.path() / ".config" / "wallpaper-switcher" / "refused-pictures.json"));
        hand_over("--quit");
        EXPECT_EQ(program.wait_for_exit(30s), 0) << log();
    }

    // 0.02 minutes: a picture every 1.2 s. The two others take turns.
    write_settings("0.02");
    BackgroundProcess program = start();
    ASSERT_TRUE(screen_->wait_for_window(title)) << log();
    int changes = 0;
    std::string last = testing::read_file(image());
    bool came_back = false;
    const bool cycled = eventually(
        [&] {
            const std::string now = testing::read_file(image());
            came_back = came_back || now == refused;
            if (!now.empty() && now != last) {
                ++changes;
                last = now;
            }
            return came_back || changes >= 12;
        },
        120s);
    EXPECT_FALSE(came_back) << "the refused picture came back";
    EXPECT_TRUE(cycled) << changes << " changes\n" << log();
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

// Switches other than --quit start the program when none runs, and then
// act: the desktop entry's "最近的壁纸" (--history) opens the window over
// the history kept from before, which the keyboard drives.
TEST_F(History, HistoryWindowFromTheKeyboard) {
    std::string first, second;
    {
        BackgroundProcess program = start();
        const auto window = screen_->wait_for_window(title);
        ASSERT_TRUE(window) << log();
        first = next_picture(*window);
        second = next_picture(*window);
        hand_over("--quit");
        EXPECT_EQ(program.wait_for_exit(30s), 0) << log();
    }
    BackgroundProcess program = start_desktop_action("history");
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    const auto list = screen_->wait_for_window(history_title);
    ASSERT_TRUE(list) << log();
    // Newest first, the newest chosen: Down, then Enter sets the one before.
    // The keys go to the window once it holds still (its thumbnails are made
    // while the program is idle), and again, from the top, if a busy machine
    // lost them.
    settled_pixels(screen_->rect(*list));
    bool set = false;
    for (int attempt = 0; attempt < 3 && !set; ++attempt) {
        screen_->focus(*list);
        std::this_thread::sleep_for(300ms);
        screen_->key(XK_Home);
        screen_->key(XK_Down);
        screen_->key(XK_Return);
        set = eventually([&] { return testing::read_file(image()) == first; }, 7s);
    }
    ASSERT_TRUE(set) << log();
    // Tab reaches "收藏"; pressed again while the picture is still being
    // set, as a user presses again when nothing happened.
    screen_->key(XK_Tab);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (favourite_pictures().empty() && std::chrono::steady_clock::now() < deadline) {
        screen_->key(XK_space);
        eventually([&] { return !favourite_pictures().empty(); }, 1s);
    }
    ASSERT_FALSE(favourite_pictures().empty()) << log();
    for (const std::string& kept : favourite_pictures()) EXPECT_EQ(kept, first);
    // Escape closes it; the control window stays.
    screen_->key(XK_Escape);
    EXPECT_TRUE(eventually([&] { return !screen_->window(history_title); }, 10s));
    EXPECT_TRUE(screen_->window(title));
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

// The menu opens from the right button, Shift+F10 and the menu key, and
// carries every item; 退出 ends the program, keeping the choices.
TEST_F(History, TheMenuCarriesEveryItem) {
    const fs::path opened = record_default_opener();
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    const std::string first = next_picture(*window);
    const std::string second = next_picture(*window);
    // "停止切换" says what the right button brings (seen against the
    // picture: the tooltip is as dark as the empty root window).
    EXPECT_TRUE(tooltip_shows(*window, 40, 42, 10s)) << "no tooltip on 停止切换";

    choose_from_menu(*window, 1);  // 上一张
    ASSERT_TRUE(image_becomes(*window, first)) << log();
    // The file changes before 上一张's step ends; until then the window takes
    // no input and the menu does not open.
    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s));
    choose_from_menu_by_key(*window, XK_F10, XK_Shift_L, 2);  // 收藏这张
    ASSERT_TRUE(eventually([&] { return favourite_pictures().size() == 1; }, 20s)) << log();
    EXPECT_EQ(favourite_pictures().front(), first);
    ASSERT_TRUE(dismiss("收藏这张")) << log();
    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s));
    choose_from_menu_by_key(*window, XK_Menu, NoSymbol, 3);  // 不要这张
    ASSERT_TRUE(eventually(
        [&] {
            const std::string now = testing::read_file(image());
            return now != first && usable(*window);
        },
        20s))
        << log();
    choose_from_menu(*window, 4);  // 最近的壁纸…
    ASSERT_TRUE(screen_->wait_for_window(history_title)) << log();
    screen_->close(*screen_->window(history_title));
    ASSERT_TRUE(eventually([&] { return !screen_->window(history_title); }, 10s));

    choose_from_menu(*window, -3);  // 打开图片文件夹
    const std::string folder = (home_.path() / "Pictures" / "壁纸").string();
    EXPECT_TRUE(eventually(
        [&] { return testing::read_file(opened).find(folder) != std::string::npos; }, 10s))
        << testing::read_file(opened) << log();
    choose_from_menu(*window, -2);  // 使用说明
    EXPECT_TRUE(eventually(
        [&] { return testing::read_file(opened).find("README.zh-CN.md") != std::string::npos; },
        10s))
        << testing::read_file(opened) << log();

    ASSERT_TRUE(change_category(*window));  // 影视
    ASSERT_TRUE(eventually([&] { return setting("switcher", "category") == "yingshi"; }, 10s));
    choose_from_menu(*window, -1);  // 退出
    EXPECT_EQ(program.wait_for_exit(30s), 0) << log();
    EXPECT_EQ(setting("switcher", "category"), "yingshi");
    EXPECT_EQ(setting("switcher", "interval"), "99");
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

}  // namespace
}  // namespace wallpaper
