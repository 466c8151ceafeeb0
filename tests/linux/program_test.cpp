// The Linux program's window, its switching, closing and second starts, as a
// user sees them (tests/linux/program_fixture.h).
#include "tests/linux/program_fixture.h"

namespace wallpaper {
namespace {

TEST_F(Program, WindowAtItsCornerTranslucentWithItsColours) {
    // A pictures folder named in user-dirs.dirs, as xdg-user-dir reads it.
    fs::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"$HOME/图片\"\n";
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    const Rect at = screen_->rect(*window);
    EXPECT_EQ(at.x, 1300);
    EXPECT_EQ(at.y, 20);
    EXPECT_EQ(at.width, 218);
    EXPECT_EQ(at.height, 55);
    // 0.8 of the full 32-bit range, where a compositor reads it.
    EXPECT_EQ(screen_->cardinal(*window, "_NET_WM_WINDOW_OPACITY"), 0xccccccccul);
    EXPECT_TRUE(fs::is_directory(home_.path() / "图片" / "壁纸"));

    // Each caption's colour inside its own control, and not in the others.
    struct Control {
        const char* name;
        Rect area;  // design units inside the window
        Rgb colour;
    };
    const Control controls[] = {
        {"换一类", {0, 0, 60, 25}, 0x00f235},    {"下一张", {64, 0, 154, 25}, 0x0000ff},
        {"停止切换", {0, 30, 82, 25}, 0xff0000}, {"label", {85, 30, 66, 25}, 0x9e3dff},
        {"field", {154, 30, 64, 25}, 0xffaf0a},
    };
    // Drawn after it is mapped: once each caption shows its colour.
    EXPECT_TRUE(eventually(
        [&] {
            for (const Control& control : controls) {
                const auto pixels = screen_->pixels({at.x + control.area.x, at.y + control.area.y,
                                                     control.area.width, control.area.height});
                if (count_near(pixels, control.colour, 20) <= 8) return false;
            }
            return true;
        },
        20s))
        << log();
    for (const Control& control : controls) {
        const auto pixels = screen_->pixels({at.x + control.area.x, at.y + control.area.y,
                                             control.area.width, control.area.height});
        for (const Control& other : controls) {
            const int found = count_near(pixels, other.colour, 20);
            if (&other == &control) {
                EXPECT_GT(found, 8) << control.name << " lacks its colour";
            } else {
                EXPECT_EQ(found, 0) << control.name << " shows " << other.name << "'s colour";
            }
        }
    }
}

TEST_F(Program, AtScaleTwoTwiceTheSizeMovedIntoTheScreen) {
    environment_.set("GDK_SCALE", "2");
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // At (1300, 20) it would reach past the 1600 pixel wide screen: moved left
    // the least distance, to end at its edge. (Placed again once mapped: the
    // X server may take a moment to carry out the last move.)
    Rect at;
    const bool placed = eventually(
        [&] {
            at = screen_->rect(*window);
            return at.x == 1600 - 436 && at.y == 20;
        },
        5s);
    EXPECT_TRUE(placed) << "at " << at.x << "," << at.y;
    EXPECT_EQ(at.width, 436);
    EXPECT_EQ(at.height, 110);
    // Drawn at its new size.
    EXPECT_TRUE(eventually(
        [&] {
            return count_near(screen_->pixels({at.x, at.y, 120, 50}), 0x00f235, 20) > 30;
        },
        20s))
        << log();
}

TEST_F(Program, AllFiveCategoriesFromTheServiceOnTheDesktop) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // Slow the switching right down, then let its first cycle (6 s at
    // start-up) apply its picture and fetch the next one, which it then holds
    // for 99 minutes: from here on only the buttons change the picture.
    click_in(*window, 190, 42);
    screen_->key(XK_a, XK_Control_L);
    for (KeySym k : {XK_9, XK_9}) screen_->key(k);
    ASSERT_TRUE(eventually([&] { return screen_->root_pixmap().has_value(); }, 20s)) << log();
    std::this_thread::sleep_for(1s);

    // Starting on 二次元, then each " 换一类 " moves to the next category.
    const char* order[] = {"erciyuan", "yingshi", "suiji", "nvsheng", "fengjing"};
    const Rgb colours[] = {0x0000ff, 0xff0000, 0xff8000, 0xff00ff, 0x00c000};
    const Rgb darker[] = {0x0000c0, 0xc00000, 0xc06000, 0xc000c0, 0x009000};
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            ASSERT_TRUE(change_category(*window)) << order[i];
        }
        const auto before = screen_->root_pixmap();
        click_in(*window, 120, 12);  // 下一张>>
        // The button's picture, in the file and on the desktop (away from
        // the window), through a new root pixmap.
        std::string seen;
        Rgb shown = 0;
        const bool arrived = eventually(
            [&] {
                const std::string bytes = testing::read_file(image());
                seen = category_of(bytes);
                shown = screen_->pixel(400, 400);
                // Host B's photo is scaled by nginx: known by its colour only.
                const bool file_right = std::string(order[i]) == "suiji" || seen == order[i];
                return screen_->root_pixmap() != before && file_right &&
                       (near(shown, colours[i], 6) || near(shown, darker[i], 6));
            },
            20s);
        EXPECT_TRUE(arrived) << order[i] << ": the file is from '" << seen
                             << "', the desktop shows " << std::hex << shown << "\n"
                             << log();
    }
}

TEST_F(Program, ClosedItSaysSoAndGoesOnSwitchingUntilStartedAgain) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // 0.02 minutes: a picture every 1.2 s after the first.
    click_in(*window, 190, 42);
    screen_->key(XK_a, XK_Control_L);
    for (KeySym k : {XK_0, XK_period, XK_0, XK_2}) screen_->key(k);
    screen_->close(*window);
    ASSERT_TRUE(screen_->wait_for_window("by Vemrak")) << log();
    EXPECT_FALSE(screen_->window(title));
    ASSERT_TRUE(dismiss("by Vemrak")) << log();

    // No window, and the pictures keep changing.
    ASSERT_TRUE(eventually([&] { return screen_->root_pixmap().has_value(); }, 15s)) << log();
    for (int change = 0; change < 2; ++change) {
        const auto before = screen_->root_pixmap();
        EXPECT_TRUE(eventually([&] { return screen_->root_pixmap() != before; }, 10s))
            << "no picture after the window closed\n"
            << log();
    }
    EXPECT_TRUE(program.running());
    EXPECT_FALSE(screen_->window(title));

    // Started again: the running copy shows its window, the new one ends.
    BackgroundProcess second = start();
    EXPECT_EQ(second.wait_for_exit(10s), 0) << log();
    EXPECT_TRUE(screen_->wait_for_window(title)) << log();
    EXPECT_TRUE(program.running());
}

// The running copy's main loop has taken every request sent to it before
// this one: a call of its own, answered on GTK's thread once the earlier
// ones (a second start's Activate) have been handled.
bool handled_earlier_requests() {
    const CommandResult answer = run_command(
        {"gdbus", "call", "--session", "--dest", "com.vemrak.WallpaperSwitcher", "--object-path",
         "/com/vemrak/WallpaperSwitcher", "--method", "org.gtk.Actions.DescribeAll"},
        std::chrono::seconds(30));
    return answer.exit_code == 0;
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The first start waits on a box about its settings file; a second start
// meanwhile makes nothing of its own (no second start-up, no window under
// the box), and once the box is closed there is one window, which --quit
// ends.
TEST_F(Program, ASecondStartWhileAStartUpBoxIsOpenMakesNothingNew) {
    std::ofstream(settings_file(), std::ios::app) << "[yingshi]\nsource=ftp\n";
    BackgroundProcess program = start();
    ASSERT_TRUE(screen_->wait_for_window("壁纸切换")) << log();
    EXPECT_FALSE(screen_->window(title));

    BackgroundProcess second = start();
    EXPECT_EQ(second.wait_for_exit(20s), 0) << log();
    ASSERT_TRUE(handled_earlier_requests()) << log();
    EXPECT_EQ(occurrences(log(), "“ftp” 无效"), 1) << "started a second time\n" << log();
    EXPECT_EQ(screen_->count_windows("壁纸切换"), 1);
    EXPECT_FALSE(screen_->window(title)) << "a window under the box";

    ASSERT_TRUE(dismiss("壁纸切换")) << log();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    EXPECT_TRUE(change_category(*window)) << log();
    ASSERT_TRUE(handled_earlier_requests()) << log();
    EXPECT_EQ(screen_->count_windows(title), 1);
    EXPECT_EQ(screen_->count_windows("壁纸切换"), 0);

    BackgroundProcess quit = start({"--quit"});
    EXPECT_EQ(quit.wait_for_exit(20s), 0) << log();
    EXPECT_EQ(program.wait_for_exit(30s), 0) << log();
    EXPECT_EQ(occurrences(log(), "“ftp” 无效"), 1) << log();
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

// The way out the closing notice names: the desktop entry's "退出壁纸切换",
// or "wallpaper-switcher --quit", hands the running copy its end; the
// choices stay for the next start. With no copy running it says so.
TEST_F(Program, QuitEndsTheRunningCopyAndKeepsItsChoices) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    ASSERT_TRUE(change_category(*window)) << log();  // 影视
    ASSERT_TRUE(eventually([&] { return setting("switcher", "category") == "yingshi"; }, 10s));
    screen_->close(*window);
    ASSERT_TRUE(screen_->wait_for_window("by Vemrak")) << log();

    // Asked while the closing notice waits.
    BackgroundProcess quit = start_desktop_action("quit");
    EXPECT_EQ(quit.wait_for_exit(20s), 0) << log();
    EXPECT_EQ(program.wait_for_exit(30s), 0) << log();
    EXPECT_FALSE(screen_->window("by Vemrak"));
    EXPECT_EQ(setting("switcher", "category"), "yingshi");
    EXPECT_TRUE(sanitizer_said_nothing()) << log();

    BackgroundProcess alone = start({"--quit"});
    EXPECT_EQ(alone.wait_for_exit(20s), 0) << log();
    EXPECT_NE(log().find("壁纸切换没有在运行"), std::string::npos) << log();
    EXPECT_FALSE(screen_->window(title)) << "--quit started a copy";
}

TEST_F(Program, StoppedThenClosedItEnds) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // A click before the window takes input would be lost, and the switching
    // would then go on after the window closes, as it is meant to.
    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s)) << log();
    click_in(*window, 40, 42);  // 停止切换
    screen_->close(*window);
    ASSERT_TRUE(dismiss("by Vemrak")) << log();
    // Once the cycle in progress has applied its picture (6 s at start-up,
    // after a fetch that takes a while under ThreadSanitizer on a busy
    // machine); the limit is only there to end a run that hangs.
    EXPECT_EQ(program.wait_for_exit(120s), 0) << log();
    EXPECT_TRUE(screen_->root_pixmap().has_value()) << "the last cycle's picture is missing\n"
                                                    << log();
}

TEST_F(Program, StoppedAndClosedItGivesWayToANewStart) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // A click before the window takes input would be lost, and the switching
    // would then go on after the window closes, as it is meant to.
    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s)) << log();
    click_in(*window, 40, 42);  // 停止切换
    screen_->close(*window);
    ASSERT_TRUE(dismiss("by Vemrak")) << log();
    // The first cycle still waits out its 6 s; a new start now drops its
    // picture and starts afresh.
    ASSERT_FALSE(screen_->root_pixmap()) << "too slow to start again before the first picture";
    const auto taken_over = std::chrono::steady_clock::now();
    BackgroundProcess second = start();
    EXPECT_EQ(second.wait_for_exit(10s), 0) << log();
    EXPECT_TRUE(screen_->wait_for_window(title)) << log();
    // The new switcher's first picture comes 6 s after the new start; the
    // old one, due sooner, never comes.
    while (std::chrono::steady_clock::now() < taken_over + 5s) {
        ASSERT_FALSE(screen_->root_pixmap()) << "the dropped picture was applied";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(eventually([&] { return screen_->root_pixmap().has_value(); }, 15s)) << log();
    EXPECT_TRUE(program.running());
}

// Stopped and closed while its last cycle is stuck, it gives way to a new
// start at once: the new window shows and answers while the old switching
// ends on a thread of its own.
void stop_and_close(Screen& screen, Window window) {
    Rect at = screen.rect(window);
    screen.click(at.x + 40, at.y + 42);  // 停止切换
    screen.close(window);
}

TEST_F(Program, ASecondStartDuringAStalledFetchShowsTheWindowAtOnce) {
    HeldService held(png_of(held_colour));
    use_host_a(held.host(), "0.1");
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    ASSERT_TRUE(eventually([&] { return held.requests() == 1; }, 10s)) << log();
    // A click before the window takes input would be lost, and the switching
    // would then go on after the window closes, as it is meant to.
    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s)) << log();
    stop_and_close(*screen_, *window);
    ASSERT_TRUE(dismiss("by Vemrak")) << log();

    BackgroundProcess second = start();
    EXPECT_EQ(second.wait_for_exit(20s), 0) << log();
    // The fetch that hung is given up, the window is back and answers.
    EXPECT_TRUE(eventually([&] { return held.dropped() == 1; }, 2s)) << "the fetch goes on";
    const auto shown = screen_->wait_for_window(title, 3s);
    ASSERT_TRUE(shown) << log();
    EXPECT_TRUE(screen_->answers_ping(*shown, 1s));
    // The new switching runs: its fetch gets the picture once the service
    // answers.
    held.release();
    EXPECT_TRUE(eventually([&] { return screen_->root_pixmap().has_value(); }, 20s)) << log();
    EXPECT_TRUE(near(screen_->pixel(400, 400), held_colour, 6));
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

TEST_F(Program, ASecondStartDuringASlowDesktopCommandShowsTheWindowAtOnce) {
    // GNOME's setting, through a gsettings that hangs the first time (as a
    // desktop that does not answer), then notes each call.
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    const fs::path calls = home_.path() / "gsettings.log";
    std::ofstream(bin / "gsettings")
        << "#!/bin/sh\necho \"$@\" >> " << calls << "\nif [ ! -e " << calls
        << ".hung ]; then touch " << calls << ".hung; sleep 30; fi\n";
    fs::permissions(bin / "gsettings", fs::perms::owner_all);
    environment_.set("PATH", bin.string() + ":" + required_environment("PATH"));
    environment_.set("XDG_CURRENT_DESKTOP", "GNOME");
    HeldService service(png_of(held_colour));
    service.release();
    use_host_a(service.host(), "0.1");
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // A click before the window takes input would be lost, and the switching
    // would then go on after the window closes, as it is meant to.
    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s)) << log();
    stop_and_close(*screen_, *window);
    ASSERT_TRUE(dismiss("by Vemrak")) << log();
    // The first cycle's picture goes to the desktop, which hangs.
    ASSERT_TRUE(eventually([&] { return fs::exists(calls.string() + ".hung"); }, 20s)) << log();

    BackgroundProcess second = start();
    EXPECT_EQ(second.wait_for_exit(20s), 0) << log();
    const auto shown = screen_->wait_for_window(title, 3s);
    ASSERT_TRUE(shown) << "the window waited for the desktop\n" << log();
    EXPECT_TRUE(screen_->answers_ping(*shown, 1s));
    // Once the old command is killed at its time limit (10 s), the new
    // switching sets its own picture.
    const auto set_calls = [&] {
        const std::string said = testing::read_file(calls);
        int count = 0;
        for (auto at = said.find("set org.gnome.desktop.background picture-uri ");
             at != std::string::npos;
             at = said.find("set org.gnome.desktop.background picture-uri ", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return set_calls() >= 2; }, 30s)) << testing::read_file(calls);
    EXPECT_TRUE(program.running());
}

// A desktop the program knows whose setting fails: said once, after the
// third failed cycle in a row, not before.
TEST_F(Program, ADesktopWhoseSettingFailsThreeCyclesInARowIsToldOnce) {
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    const fs::path calls = home_.path() / "gsettings.log";
    const fs::path go_on = home_.path() / "go-on";
    // Fails each time; the third time only once the test lets it, so that
    // while it waits the program has seen two failures and no more.
    std::ofstream(bin / "gsettings")
        << "#!/bin/sh\necho \"$@\" >> " << calls << "\nif [ \"$(grep -c '^set ' " << calls
        << ")\" = 3 ]; then\n  for i in $(seq 100); do [ -e " << go_on
        << " ] && break; sleep 0.05; done\nfi\necho 'No such schema' >&2\nexit 1\n";
    fs::permissions(bin / "gsettings", fs::perms::owner_all);
    environment_.set("PATH", bin.string() + ":" + required_environment("PATH"));
    environment_.set("XDG_CURRENT_DESKTOP", "GNOME");
    HeldService service(png_of(held_colour));
    service.release();
    use_host_a(service.host(), "0");
    const auto failed_cycles = [&] {
        const std::string said = testing::read_file(calls);
        int count = 0;
        for (auto at = said.find("set "); at != std::string::npos; at = said.find("set ", at + 1)) {
            ++count;
        }
        return count;
    };
    BackgroundProcess program = start();
    ASSERT_TRUE(screen_->wait_for_window(title)) << log();
    // The third cycle's setting has begun: the second failure has been
    // taken, and the third is not yet.
    ASSERT_TRUE(eventually([&] { return failed_cycles() >= 3; }, 30s)) << log();
    EXPECT_FALSE(eventually([&] { return screen_->window("壁纸切换").has_value(); }, 2s))
        << "told after two failures";
    std::ofstream(go_on) << "";
    ASSERT_TRUE(screen_->wait_for_window("壁纸切换", 20s)) << log();
    ASSERT_TRUE(dismiss("壁纸切换"));
    const int told_at = failed_cycles();
    ASSERT_TRUE(eventually([&] { return failed_cycles() > told_at; }, 20s)) << log();
    EXPECT_FALSE(eventually([&] { return screen_->window("壁纸切换").has_value(); }, 2s))
        << "the box came again";
    EXPECT_NE(log().find("No such schema"), std::string::npos) << log();
}

// The window's controls in design units, and the colour of each caption.
struct Control {
    const char* name;
    Rect area;
    Rgb colour;
};
const Control captioned[] = {
    {"换一类", {0, 0, 60, 25}, 0x00f235},
    {"下一张", {64, 0, 154, 25}, 0x0000ff},
    {"停止切换", {0, 30, 82, 25}, 0xff0000},
    {"field", {154, 30, 64, 25}, 0xffaf0a},
};
constexpr Rgb disabled_grey = 0x9a9a9a;

TEST_F(Program, WhileNextFetchesTheWindowDrawsButTakesNoInput) {
    HeldService held(png_of(held_colour));
    Window window{};
    BackgroundProcess program = start_with_held_next(held, window);
    const auto pixmap_before = screen_->root_pixmap();
    const Rect at = screen_->rect(window);
    const auto area = [&](const Rect& in) {
        return screen_->pixels({at.x + in.x, at.y + in.y, in.width, in.height});
    };
    // Busy: every caption greyed, none in its colour; the label says so.
    const auto all_greyed = [&] {
        for (const Control& control : captioned) {
            const auto pixels = area(control.area);
            if (count_near(pixels, control.colour, 20) > 0) return false;
            if (count_near(pixels, disabled_grey, 12) < 8) return false;
        }
        return true;
    };
    EXPECT_TRUE(eventually(all_greyed, 10s)) << "the controls are not drawn disabled";
    EXPECT_GT(count_near(label_pixels(window), 0x9e3dff, 20), 8) << "the label says nothing";

    // Hidden and shown again, the window draws itself anew: GTK's loop runs.
    const Rect type_button = {at.x, at.y, 60, 25};
    const Window cover = screen_->cover(at);
    ASSERT_TRUE(eventually(
        [&] { return count_near(screen_->pixels(type_button), disabled_grey, 12) == 0; }, 10s))
        << "the cover does not hide the window";
    screen_->uncover(cover);
    EXPECT_TRUE(eventually(all_greyed, 10s)) << "the window was not drawn again during the fetch";
    EXPECT_TRUE(screen_->answers_ping(window, 5s)) << "the window does not answer";

    // A click on 换一类 goes nowhere while the picture is fetched.
    const auto label_waiting = label_pixels(window);
    click_in(window, 25, 12);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(label_pixels(window), label_waiting) << "the label changed during the fetch";
    EXPECT_EQ(screen_->root_pixmap(), pixmap_before);
    EXPECT_EQ(held.requests(), 1);

    // Once the picture is saved and on the desktop, the window is usable
    // again: the captions have their colours back, and the picture was on
    // the desktop before they did.
    held.release();
    const auto captions_back = [&] {
        for (const Control& control : captioned) {
            if (count_near(area(control.area), control.colour, 20) <= 8) return false;
        }
        return true;
    };
    ASSERT_TRUE(eventually(captions_back, 20s)) << "the window stayed disabled after the fetch\n"
                                                << log();
    EXPECT_NE(screen_->root_pixmap(), pixmap_before);
    EXPECT_TRUE(near(screen_->pixel(400, 400), held_colour, 6))
        << "usable before the picture was on the desktop: " << std::hex << screen_->pixel(400, 400);
    EXPECT_EQ(testing::read_file(image()), png_of(held_colour));
    // The label shows the category again, and the buttons take clicks.
    EXPECT_NE(label_pixels(window), label_waiting);
    ASSERT_TRUE(change_category(window)) << "the window takes no clicks after the fetch\n" << log();
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

TEST_F(Program, NextThatFailsSaysSoInTheLabelForAWhile) {
    // Nothing listens on host A: the button's fetch fails at once.
    int closed_port = 0;
    {
        HeldService gone(png_of(held_colour));
        closed_port = std::stoi(gone.host().substr(gone.host().find(':') + 1));
    }
    use_host_a("127.0.0.1:" + std::to_string(closed_port), "99");
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    // The switching's own cycles fail too, and after three the label would
    // tell that until one succeeds: stopped, the label stays as it is.
    // The pointer leaves the window after each click: a tooltip is no part
    // of the label. (A click before the window takes input would be lost.)
    ASSERT_TRUE(eventually([&] { return usable(*window); }, 20s)) << log();
    click_in(*window, 40, 42);  // 停止切换
    screen_->move(400, 600);
    std::this_thread::sleep_for(1s);
    const auto category_shown = settled_pixels(label_area(*window));
    click_in(*window, 120, 12);  // 下一张>>
    screen_->move(400, 600);
    ASSERT_TRUE(eventually([&] { return label_pixels(*window) != category_shown; }, 5s))
        << "the label did not change";
    const auto changed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return label_pixels(*window) == category_shown; }, 20s))
        << "the category never came back to the label\n"
        << log();
    const auto said_for = std::chrono::steady_clock::now() - changed_at;
    // About 4 s (the fetch that failed took next to nothing).
    EXPECT_GE(said_for, 3s);
    EXPECT_LE(said_for, 12s);
    // The buttons work again.
    EXPECT_TRUE(change_category(*window)) << log();
}

// The category and the interval come back at the next start, from the
// settings file, which keeps everything else it held.
TEST_F(Program, CategoryAndIntervalLastTillTheNextStart) {
    std::optional<std::vector<Rgb>> chosen_look;
    const auto look = [&](Window window) {
        const Rect at = screen_->rect(window);
        screen_->unfocus();
        screen_->move(at.x - 200, at.y + 300);
        std::this_thread::sleep_for(500ms);
        auto pixels = screen_->pixels({at.x + 85, at.y + 30, 133, 25});  // label and field
        screen_->focus_follows_pointer();
        return pixels;
    };
    {
        BackgroundProcess program = start();
        const auto window = screen_->wait_for_window(title);
        ASSERT_TRUE(window) << log();
        const auto first_look = look(*window);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(change_category(*window));  // ... 风景
        EXPECT_TRUE(eventually([&] { return setting("switcher", "category") == "fengjing"; }, 5s));
        click_in(*window, 190, 42);
        screen_->key(XK_a, XK_Control_L);
        for (KeySym k : {XK_1, XK_5}) screen_->key(k);
        // Kept once a cycle has taken it: the first ends 6 s after the start.
        EXPECT_TRUE(eventually([&] { return setting("switcher", "interval") == "15"; }, 20s))
            << log();
        chosen_look = look(*window);
        EXPECT_NE(*chosen_look, first_look);
        // "停止切换" is not kept: the next start switches.
        click_in(*window, 40, 42);
    }  // ended from outside, as a user ends it
    EXPECT_EQ(setting("services", "host_a"), required_environment("WALLPAPER_TEST_HTTP_HOST"));

    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    EXPECT_EQ(look(*window), *chosen_look) << "the label or the field differs";
    // 15 minutes: the first cycle's picture does not come after 6 s.
    const auto pixmap = screen_->root_pixmap();
    std::this_thread::sleep_for(9s);
    EXPECT_EQ(screen_->root_pixmap(), pixmap) << "a picture came before 15 minutes";
    // 风景 is in force: the button brings a green one.
    click_in(*window, 120, 12);
    Rgb shown = 0;
    EXPECT_TRUE(eventually(
        [&] {
            shown = screen_->pixel(400, 400);
            return near(shown, 0x00c000, 6) || near(shown, 0x009000, 6);
        },
        20s))
        << std::hex << shown << "\n"
        << log();
    EXPECT_EQ(setting("switcher", "category"), "fengjing");
    EXPECT_EQ(setting("switcher", "interval"), "15");
}

// A desktop the program cannot set: said once in a box naming it, while the
// switching goes on at the pace of failed cycles.
TEST_F(Program, AnUnknownDesktopIsToldOnceAndTheCyclePauses) {
    environment_.set("XDG_CURRENT_DESKTOP", "Hyprland");
    HeldService service(png_of(held_colour));
    service.release();
    use_host_a(service.host(), "0");
    BackgroundProcess program = start();
    ASSERT_TRUE(screen_->wait_for_window(title)) << log();
    const auto box = screen_->wait_for_window("壁纸切换", 20s);
    ASSERT_TRUE(box) << log();
    EXPECT_TRUE(screen_->window(title)) << "the control window went";
    EXPECT_NE(log().find("Hyprland"), std::string::npos) << log();
    ASSERT_TRUE(dismiss("壁纸切换"));

    // Later cycles fail the same way: no second box. They come after pauses
    // that grow (1, 2, 4 s, ...), not at the interval of 0.
    const auto dismissed_at = std::chrono::steady_clock::now();
    const int before = service.requests();
    ASSERT_TRUE(eventually([&] { return service.requests() >= before + 2; }, 30s)) << log();
    const bool said_again = eventually([&] { return screen_->window("壁纸切换").has_value(); }, 2s);
    EXPECT_FALSE(said_again) << "the box came again";
    const auto elapsed = std::chrono::steady_clock::now() - dismissed_at;
    EXPECT_LE(service.requests(),
              before + 2 + std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
        << "the cycle did not pause";
    // The pictures are still saved, and the program goes on.
    EXPECT_EQ(testing::read_file(image()), png_of(held_colour));
    EXPECT_TRUE(program.running());
    EXPECT_FALSE(screen_->root_pixmap()) << "painted behind a desktop that draws its own";
}

TEST_F(Program, ClosedWhileNextFetchesItClosesOnceThePictureIsOnTheDesktop) {
    HeldService held(png_of(held_colour));
    Window window{};
    BackgroundProcess program = start_with_held_next(held, window);
    screen_->close(window);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(screen_->window(title)) << "closed before the picture came";
    EXPECT_FALSE(screen_->window("by Vemrak"));

    held.release();
    const auto notice = screen_->wait_for_window("by Vemrak", 20s);
    ASSERT_TRUE(notice) << log();
    EXPECT_FALSE(screen_->window(title));
    EXPECT_TRUE(near(screen_->pixel(400, 400), held_colour, 6))
        << "the desktop shows " << std::hex << screen_->pixel(400, 400);
    EXPECT_EQ(testing::read_file(image()), png_of(held_colour));
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

// With a window manager (xfwm4) and a panel that keeps the top 40 pixels:
// the frame's corner, not the window's, is at x 1300, and the frame lies
// inside the work area, right below the panel. (xfwm4 itself also keeps
// windows off panels; the move into the work area by the program alone is
// what the scale-2 test above sees, with no window manager.)
TEST_F(Program, WithAFrameAndAPanelTheFrameOpensAtItsCornerInTheWorkArea) {
    BackgroundProcess window_manager({"xfwm4", "--compositor=off"}, -1,
                                     (home_.path() / "xfwm4.log").string());
    // xfwm4 takes a while to start on a busy machine; the limits below only
    // end a run that hangs.
    ASSERT_TRUE(
        eventually([&] { return screen_->root_cardinals("_NET_SUPPORTED").size() > 0; }, 60s))
        << testing::read_file(home_.path() / "xfwm4.log");
    screen_->dock_on_top(1600, 40);
    ASSERT_TRUE(eventually(
        [&] {
            const auto area = screen_->root_cardinals("_NET_WORKAREA");
            return area.size() >= 4 && area[1] == 40;
        },
        30s))
        << "xfwm4 took no work area from the panel";

    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    std::vector<long> frame;
    ASSERT_TRUE(
        eventually([&] { return (frame = screen_->frame_extents(*window)).size() == 4; }, 30s));
    EXPECT_GT(frame[2], 0) << "no title bar";
    // Placed, and then placed again with the frame once it is known.
    Rect at;
    const bool placed = eventually(
        [&] {
            at = screen_->rect(*window);
            return at.x - frame[0] == 1300 && at.y - frame[2] == 40;
        },
        30s);
    EXPECT_TRUE(placed) << "frame at " << at.x - frame[0] << "," << at.y - frame[2];
    EXPECT_EQ(at.width, 218);
    EXPECT_EQ(at.height, 55);
}

// The pixel at (x, y) of a PNG file, or nothing when it cannot be read.
std::optional<Rgb> png_pixel(const fs::path& file, int x, int y) {
    if (file.empty()) return std::nullopt;
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pixels) return std::nullopt;
    const guchar* p = gdk_pixbuf_get_pixels(pixels) + y * gdk_pixbuf_get_rowstride(pixels) +
                      x * gdk_pixbuf_get_n_channels(pixels);
    const Rgb colour = (Rgb(p[0]) << 16) | (Rgb(p[1]) << 8) | p[2];
    g_object_unref(pixels);
    return colour;
}

// Wayland: sway places the window (it floats a window of fixed size, in the
// middle of the output), draws it 0.8 opaque, and the picture goes to sway's
// background.
TEST_F(Program, OnSwayPlacedByTheCompositorTranslucentOverThePicture) {
    const testing::HeadlessSway sway(home_.path() / "sway", "640x480");
    sway.enter(environment_);
    environment_.set("GDK_BACKEND", "wayland");
    BackgroundProcess program = start();

    std::string tree;
    ASSERT_TRUE(
        eventually([&] { return (tree = sway.tree()).find(title) != std::string::npos; }, 15s))
        << tree << "\n"
        << log() << "\n"
        << sway.log();
    EXPECT_NE(tree.find("\"app_id\": \"com.vemrak.WallpaperSwitcher\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"type\": \"floating_con\""), std::string::npos) << tree;

    // The first cycle (二次元, blue) lands after 6 s, around the window.
    std::optional<Rgb> corner;
    const bool shown = eventually(
        [&] {
            corner = png_pixel(sway.screenshot(), 5, 5);
            return corner && (near(*corner, 0x0000ff, 6) || near(*corner, 0x0000c0, 6));
        },
        20s);
    EXPECT_TRUE(shown) << "the output shows " << std::hex << corner.value_or(0) << "\n"
                       << log() << "\n"
                       << sway.log();
    // sway is handed a copy under the session's runtime folder, whose name
    // it cannot read as a command.
    EXPECT_TRUE(
        fs::exists(home_.path() / "sway" / "sway-runtime" / "wallpaper-switcher" / "img-1.jpg"));

    // 0.8 opaque: the theme's light grey face shows the blue picture through
    // it (opaque, red, green and blue would be about equal).
    GdkPixbuf* shot = gdk_pixbuf_new_from_file(sway.screenshot().c_str(), nullptr);
    ASSERT_NE(shot, nullptr);
    int tinted = 0;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
        const guchar* row = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot);
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = row + x * channels;
            tinted += p[0] > 150 && p[0] < 230 && p[2] > p[0] + 20;
        }
    }
    g_object_unref(shot);
    EXPECT_GT(tinted, 2000) << "the window is not see-through";
}

TEST_F(Program, FolderThatCannotBeMadeIsNamedInChinese) {
    // ~/Pictures is a file: no folder can be made in it.
    std::ofstream(home_.path() / "Pictures") << "a file";
    BackgroundProcess program = start();
    const auto box = screen_->wait_for_window("壁纸切换");
    ASSERT_TRUE(box) << log();
    EXPECT_FALSE(screen_->window(title));
    screen_->focus(*box);
    screen_->key(XK_Return);
    EXPECT_EQ(program.wait_for_exit(10s), 1);
    const std::string said = log();
    EXPECT_NE(
        said.find("无法创建保存图片的文件夹 " + (home_.path() / "Pictures" / "壁纸").string()),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("原因："), std::string::npos) << said;
}

}  // namespace
}  // namespace wallpaper
