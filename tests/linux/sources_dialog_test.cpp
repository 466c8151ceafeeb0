// The "图片来源" dialog of the Linux program, driven as a user drives it: the
// window's right-click menu, the desktop entry's action (--sources), the
// keyboard, and the switcher taking the saved sources.
#include <gio/gio.h>
#include <sys/stat.h>

#include "tests/linux/program_fixture.h"

namespace wallpaper {
namespace {

constexpr const char* sources_title = "图片来源";
// The colours of the check's results (linux/sources_dialog.cpp).
constexpr Rgb check_ok_colour = 0x188038;
constexpr Rgb check_failed_colour = 0xc5221f;

// A file manager as desktops have one: org.freedesktop.FileManager1 on the
// session bus, recording the items ShowItems is asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        GError* failure = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        if (!bus_) throw std::runtime_error(failure->message);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable calls = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* arguments, GDBusMethodInvocation* invocation, gpointer self) {
                auto* manager = static_cast<FakeFileManager*>(self);
                if (g_strcmp0(method, "ShowItems") == 0) {
                    const gchar** uris = nullptr;
                    const gchar* startup = nullptr;
                    g_variant_get(arguments, "(^a&s&s)", &uris, &startup);
                    const std::lock_guard lock(manager->mutex_);
                    for (const gchar** uri = uris; uri && *uri; ++uri) {
                        manager->shown_.emplace_back(*uri);
                    }
                    g_free(uris);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // Calls are answered on the thread below, which runs this context.
        g_main_context_push_thread_default(context_);
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                          node->interfaces[0], &calls, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
        if (!owned) throw std::runtime_error(failure->message);
        g_variant_unref(owned);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
    }
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    std::vector<std::string> shown() {
        const std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> shown_;
    std::thread thread_;
};

std::string file_uri(const fs::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

class SourcesDialog : public Program {
protected:
    // The dialog, with the keyboard at its first row's source, as it opens.
    Window wait_for_dialog() {
        const auto dialog = screen_->wait_for_window(sources_title);
        if (!dialog) throw std::runtime_error("no dialog\n" + log());
        // Drawn and taking keys once mapped a moment.
        std::this_thread::sleep_for(500ms);
        screen_->focus(*dialog);
        return *dialog;
    }
    void keys(std::initializer_list<KeySym> symbols, KeySym modifier = NoSymbol) {
        for (const KeySym symbol : symbols) {
            screen_->key(symbol, modifier);
            std::this_thread::sleep_for(80ms);
        }
    }
    // From the first row's source: the rows are, top to bottom, 影视, 随机,
    // 女神, 风景, 二次元; then the hosts A, B, C; then "图片保存到" and its
    // "浏览…"; then 测试, 取消, 保存. Each
    // row's field (and "浏览…") is passed only when its source shows one.
    void choose_folder_for_erciyuan(const std::string& folder) {
        keys({XK_Tab, XK_Tab, XK_Tab, XK_Tab});  // the rows of the picture service
        // The list: 网络图片 (Wallhaven), 必应每日图片, 本地文件夹, 图片服务.
        keys({XK_Home, XK_Down, XK_Down});
        keys({XK_Tab});
        screen_->type_into_field(folder);
    }
    std::vector<Rgb> dialog_pixels(Window dialog) { return screen_->pixels(screen_->rect(dialog)); }
    int results_shown(Window dialog, Rgb colour) {
        return count_near(dialog_pixels(dialog), colour, 30);
    }
};

TEST_F(SourcesDialog, FromTheWindowsMenuAndFromASecondStartWithItsOption) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    std::this_thread::sleep_for(500ms);
    choose_from_menu(*window, -4);  // 图片来源…
    Window dialog = wait_for_dialog();
    keys({XK_Escape});
    ASSERT_TRUE(eventually([&] { return !screen_->window(sources_title); }, 5s)) << log();

    // The desktop entry's action: the running copy opens it, the new start ends.
    BackgroundProcess action = start_desktop_action("sources");
    EXPECT_EQ(action.wait_for_exit(10s), 0) << log();
    dialog = wait_for_dialog();
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(screen_->window(title));
    // Asked again while it is open: still one dialog.
    BackgroundProcess again = start({"--sources"});
    EXPECT_EQ(again.wait_for_exit(10s), 0) << log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(screen_->window(sources_title), dialog);
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

TEST_F(SourcesDialog, OnAFreshSetupItHoldsTheReleasesSources) {
    // Nothing but where the public sources are (a closed port here, so that
    // nothing leaves this machine) and host B (随机's service, the same).
    std::ofstream(settings_file()) << "[services]\nhost_b=127.0.0.1:9\n"
                                   << "[yingshi]\nbase=http://127.0.0.1:9\n"
                                   << "[nvsheng]\nbase=http://127.0.0.1:9\n"
                                   << "[fengjing]\nbase=http://127.0.0.1:9\n"
                                   << "[erciyuan]\nbase=http://127.0.0.1:9\n";
    BackgroundProcess program = start({"--sources"});
    wait_for_dialog();
    keys({XK_Tab}, XK_Shift_L);  // back around to 保存
    keys({XK_space});
    ASSERT_TRUE(eventually([&] { return !screen_->window(sources_title); }, 5s)) << log();

    // What it held is what it saved.
    struct Expected {
        const char* key;
        const char* source;
        std::optional<std::string> query;
    };
    const Expected table[] = {
        {"yingshi", "wallhaven", "movies"},      {"suiji", "service", std::nullopt},
        {"nvsheng", "wallhaven", "women"},       {"fengjing", "bing", std::nullopt},
        // A Wallhaven search is written even when empty: no words.
        {"erciyuan", "wallhaven", ""},
    };
    for (const Expected& row : table) {
        EXPECT_EQ(setting(row.key, "source"), row.source) << row.key;
        EXPECT_EQ(setting(row.key, "query"), row.query) << row.key;
        EXPECT_EQ(setting(row.key, "folder"), std::nullopt) << row.key;
    }
    EXPECT_EQ(setting("erciyuan", "base"), "http://127.0.0.1:9");
    EXPECT_EQ(setting("services", "host_b"), "127.0.0.1:9");
    EXPECT_EQ(setting("services", "host_a"), std::nullopt);
    EXPECT_TRUE(program.running());
}

TEST_F(SourcesDialog, AFolderChosenAndSavedIsWhereTheNextPicturesComeFrom) {
    // A name with what a shell or a settings file could misread.
    const fs::path folder = home_.path() / "我的 壁纸 $(touch owned) 'a' \"b\"";
    fs::create_directories(folder);
    const std::string pictures[] = {png_of(0x00ffff), png_of(0x008080)};
    std::ofstream(folder / "青色.png", std::ios::binary) << pictures[0];
    std::ofstream(folder / "dark teal.png", std::ios::binary) << pictures[1];

    BackgroundProcess program = start({"--sources"});
    const Window dialog = wait_for_dialog();
    // A picture every 1.2 s once saved, while the dialog waits.
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    click_in(*window, 190, 42);
    screen_->key(XK_a, XK_Control_L);
    for (KeySym k : {XK_0, XK_period, XK_0, XK_2}) screen_->key(k);

    screen_->focus(dialog);
    choose_folder_for_erciyuan(folder.string());
    // "浏览…", the hosts A, B, C, "图片保存到" and its "浏览…", the check box
    // for metered connections, 测试, 取消, then 保存.
    keys({XK_Tab, XK_Tab, XK_Tab, XK_Tab, XK_Tab, XK_Tab, XK_Tab, XK_Tab, XK_Tab, XK_Tab});
    keys({XK_space});
    ASSERT_TRUE(eventually([&] { return !screen_->window(sources_title); }, 5s)) << log();
    EXPECT_EQ(setting("erciyuan", "source"), "folder");
    EXPECT_EQ(setting("erciyuan", "folder"), folder.string());
    // The other categories keep the picture service of the hosts set.
    EXPECT_EQ(setting("yingshi", "source"), "service");
    EXPECT_TRUE(setting("services", "host_a").has_value());

    // 二次元 is the category in force: its pictures now come from the folder.
    std::string bytes;
    Rgb shown = 0;
    const bool from_folder = eventually(
        [&] {
            bytes = testing::read_file(image());
            shown = screen_->pixel(400, 400);
            // The file holds the next picture a moment before the desktop
            // shows it: each is one of the folder's, not always the same.
            return (bytes == pictures[0] || bytes == pictures[1]) &&
                   (near(shown, 0x00ffff, 6) || near(shown, 0x008080, 6));
        },
        30s);
    EXPECT_TRUE(from_folder) << "the file is from '" << category_of(bytes)
                             << "', the desktop shows " << std::hex << shown << "\n"
                             << log();
    EXPECT_FALSE(fs::exists(home_.path() / "owned"));

    // Two more pictures on the desktop: the cycle that applied the first of
    // them is over, origin and all.
    for (int change = 0; change < 2; ++change) {
        const auto before = screen_->root_pixmap();
        ASSERT_TRUE(eventually([&] { return screen_->root_pixmap() != before; }, 10s)) << log();
    }
    EXPECT_TRUE(label_tooltip_shows(*window, 10s)) << "no tooltip on the category";
    // "图片出处": with no file manager on the bus, the picture's folder opens
    // in the desktop's program for folders.
    const fs::path opened = record_default_opener();
    choose_from_menu(*window, 5);
    EXPECT_TRUE(
        eventually([&] { return testing::read_file(opened) == folder.string() + "\n"; }, 10s))
        << "opened: " << testing::read_file(opened) << "\n"
        << log();
    // With one, it shows the picture itself (the one on the desktop when
    // asked: a new one comes every 1.2 s).
    FakeFileManager file_manager;
    choose_from_menu(*window, 5);
    ASSERT_TRUE(eventually([&] { return !file_manager.shown().empty(); }, 10s)) << log();
    const std::string item = file_manager.shown().front();
    EXPECT_TRUE(item == file_uri(folder / "青色.png") || item == file_uri(folder / "dark teal.png"))
        << item;
    EXPECT_EQ(testing::read_file(opened), folder.string() + "\n") << "the folder opened again";
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

TEST_F(SourcesDialog, TestShowsEachRowsResultAndAClosedDialogIgnoresLateOnes) {
    // Host A (影视, 女神, 风景) holds its answers; B and C answer at once.
    HeldService held(png_of(held_colour));
    std::ofstream(settings_file())
        << "[services]\nhost_a=" << held.host()
        << "\nhost_b=" << required_environment("WALLPAPER_TEST_HTTP_HOST")
        << "\nhost_c=" << required_environment("WALLPAPER_TEST_HTTPS_HOST") << "\n";
    BackgroundProcess program = start({"--sources"});
    Window dialog = wait_for_dialog();
    EXPECT_EQ(results_shown(dialog, check_ok_colour), 0);
    keys({XK_Tab, XK_Tab, XK_Tab}, XK_Shift_L);  // back around to 测试
    keys({XK_space});
    ASSERT_TRUE(eventually([&] { return held.requests() >= 1; }, 10s)) << log();
    // 随机 and 二次元 answered: two rows say so, in the colour of success.
    EXPECT_TRUE(eventually([&] { return results_shown(dialog, check_ok_colour) > 40; }, 20s))
        << log();
    EXPECT_EQ(results_shown(dialog, check_failed_colour), 0);

    // Closed while host A's rows still wait; their answers come later.
    keys({XK_Escape});
    ASSERT_TRUE(eventually([&] { return !screen_->window(sources_title); }, 5s)) << log();
    held.release();
    BackgroundProcess action = start({"--sources"});
    EXPECT_EQ(action.wait_for_exit(10s), 0) << log();
    dialog = wait_for_dialog();
    // The old dialog's checks end, and the new one shows none of their results.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(results_shown(dialog, check_ok_colour), 0);
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
}

}  // namespace
}  // namespace wallpaper
