// The Linux wallpaper setters against the real parts they talk to: an X
// server (Xvfb), gsettings with dconf on a D-Bus session bus, xfconfd, and
// sway on its headless back end.
// GoogleTest first: X11's headers define None as a macro, and GoogleTest
// has a type of that name.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <X11/Xutil.h>
// clang-format on
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_wallpaper_linux.h"
#include "platform/file_steps.h"
#include "platform/run_command.h"
#include "platform/wallpaper.h"
#include "platform/x11_root_wallpaper.h"
#include "tests/linux/session_processes.h"
#include "tests/support/test_support.h"

namespace wallpaper {
namespace {

using testing::BackgroundProcess;
using testing::ScopedEnvironment;
using testing::SessionBus;
using testing::TempDir;
using testing::VirtualScreen;

using Rgb = std::uint32_t;  // 0xRRGGBB

// A picture of vertical bands, each `width` pixels wide, saved as PNG.
void write_bands(const std::string& path, const std::vector<std::pair<int, Rgb>>& bands,
                 int height) {
    int width = 0;
    for (const auto& band : bands) width += band.first;
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    int x = 0;
    for (const auto& [band_width, colour] : bands) {
        GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(picture, x, 0, band_width, height);
        gdk_pixbuf_fill(part, (colour << 8) | 0xff);
        g_object_unref(part);
        x += band_width;
    }
    ASSERT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(picture);
}

void write_solid(const std::string& path, Rgb colour, int width = 64, int height = 48) {
    write_bands(path, {{width, colour}}, height);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string output_of(const std::vector<std::string>& argv) {
    const CommandResult result = run_command(argv);
    EXPECT_EQ(result.exit_code, 0) << argv[0] << ": " << result.output;
    return trimmed(result.output);
}

// ---- choosing a setter ----

struct SessionCase {
    DesktopSession session;
    std::vector<DesktopSetter> expected;
};

TEST(DesktopSetters, AreChosenByTheSession) {
    using S = DesktopSetter;
    const SessionCase cases[] = {
        {{"GNOME", "wayland", ":0", "wayland-0", ""}, {S::gnome}},
        {{"ubuntu:GNOME", "x11", ":0", "", ""}, {S::gnome}},
        {{"Budgie:GNOME", "x11", ":0", "", ""}, {S::gnome}},
        {{"Unity", "x11", ":0", "", ""}, {S::gnome}},
        {{"KDE", "wayland", ":1", "wayland-0", ""}, {S::kde}},
        {{"XFCE", "x11", ":0", "", ""}, {S::xfce}},
        {{"X-Cinnamon", "x11", ":0", "", ""}, {S::cinnamon}},
        {{"MATE", "x11", ":0", "", ""}, {S::mate}},
        {{"sway", "wayland", ":0", "wayland-1", "/run/sway.sock"}, {S::sway}},
        // sway started by hand leaves XDG_CURRENT_DESKTOP unset.
        {{"", "", ":0", "wayland-1", "/run/sway.sock"}, {S::sway}},
        // A plain window manager on X11: the root window.
        {{"i3", "x11", ":0", "", ""}, {S::x11_root}},
        {{"", "", ":0", "", ""}, {S::x11_root}},
        // An unknown Wayland compositor: nothing the program can reach.
        {{"Hyprland", "wayland", ":0", "wayland-1", ""}, {}},
        {{"", "tty", "", "", ""}, {}},
        // XDG_CURRENT_DESKTOP empty or unknown: the session's other names.
        {{"", "x11", ":0", "", "", "gnome", "", ""}, {S::gnome}},
        {{"", "wayland", ":0", "wayland-0", "", "",
          "/usr/share/wayland-sessions/plasmawayland.desktop", ""},
         {S::kde}},
        {{"", "x11", ":0", "", "", "", "", "xfce"}, {S::xfce}},
        {{"", "x11", ":0", "", "", "", "openbox", "openbox"}, {S::x11_root}},
        // Desktops that draw their own picture over the root window.
        {{"LXQt", "x11", ":0", "", ""}, {}},
        {{"LXDE", "x11", ":0", "", ""}, {}},
        {{"Deepin", "x11", ":0", "", ""}, {}},
        {{"", "x11", ":0", "", "", "", "lxqt", ""}, {}},
    };
    for (const SessionCase& c : cases) {
        EXPECT_EQ(desktop_setters(c.session), c.expected)
            << "XDG_CURRENT_DESKTOP=" << c.session.current_desktop
            << " WAYLAND_DISPLAY=" << c.session.wayland_display;
    }
}

TEST(DesktopSetters, SayInChineseWhenNoneApplies) {
    ScopedEnvironment environment;
    environment.set("XDG_CURRENT_DESKTOP", "Hyprland");
    environment.set("WAYLAND_DISPLAY", "wayland-1");
    // Also inside a desktop session whose other names say GNOME.
    for (const char* name : {"SWAYSOCK", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "GDMSESSION"}) {
        environment.set(name, "");
    }
    try {
        set_desktop_wallpaper("/tmp/none.jpg");
        FAIL() << "no setter applies, yet no error";
    } catch (const DesktopSetterError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("无法设置桌面壁纸"), std::string::npos) << text;
        EXPECT_NE(text.find("Hyprland"), std::string::npos) << text;
        EXPECT_NE(text.find("支持的有"), std::string::npos) << text;
        // XWayland's DISPLAY is no X11 session of its own to mention.
        EXPECT_EQ(text.find("X11 显示"), std::string::npos) << text;
        EXPECT_EQ(error.desktop(), "Hyprland");
        EXPECT_TRUE(error.none_applies());
    }
}

// The setter's failure as the user reads it: Chinese, with the command's
// name and its own output as the only other words.
TEST(DesktopSetters, SayWhyInChineseWhenTheDesktopsCommandFails) {
    struct Case {
        const char* script;  // the gsettings found in PATH; null: none
        const char* said;
    };
    const Case cases[] = {
        {nullptr, "无法启动命令“gsettings”：系统里没有这个程序"},
        {"echo 'No such schema' >&2; exit 3",
         "命令“gsettings set”没有成功（以退出码 3 结束），它的输出：No such schema"},
        {"kill -9 $$", "命令“gsettings set”没有成功（被信号终止）"},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        const std::string picture = (dir.path() / "img.jpg").string();
        write_solid(picture, 0x808080);
        const std::filesystem::path bin = dir.path() / "bin";
        std::filesystem::create_directories(bin);
        if (c.script) {
            std::ofstream(bin / "gsettings") << "#!/bin/sh\n" << c.script << "\n";
            std::filesystem::permissions(bin / "gsettings", std::filesystem::perms::owner_all);
        }
        ScopedEnvironment environment;
        // Only these: the system's gsettings must not be found.
        environment.set("PATH", bin.string());
        for (const char* name : {"XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "GDMSESSION", "DISPLAY",
                                 "WAYLAND_DISPLAY", "SWAYSOCK"}) {
            environment.set(name, "");
        }
        environment.set("XDG_CURRENT_DESKTOP", "GNOME");
        try {
            set_desktop_wallpaper(picture);
            ADD_FAILURE() << "set with " << (c.script ? c.script : "no gsettings");
        } catch (const DesktopSetterError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("无法设置桌面“GNOME”的壁纸"), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("GNOME：") + c.said), std::string::npos) << text;
            EXPECT_FALSE(error.none_applies());
        }
    }
}

TEST(AlternateCopy, TakesTwoNamesInTurnWithThePicturesBytes) {
    TempDir dir;
    const std::string image = (dir.path() / "img.jpg").string();
    std::vector<std::string> names;
    for (const char* content : {"first", "second", "third"}) {
        std::ofstream(image, std::ios::binary) << content;
        const std::string copy = alternate_copy(image);
        EXPECT_EQ(testing::read_file(copy), content);
        names.push_back(std::filesystem::path(copy).filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"img-1.jpg", "img-2.jpg", "img-1.jpg"}));
}

// Links planted at the names the program writes (its copies, the names it
// once wrote them under first, a part file's) send no byte elsewhere: each
// is replaced by a file of the program's own.
TEST(PlantedLinks, LeaveTheirTargetsUntouched) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep me";
    const fs::path pictures = dir.path() / "pictures";
    fs::create_directories(pictures);
    const std::string image = (pictures / "img.jpg").string();
    std::ofstream(image, std::ios::binary) << "picture";
    for (const char* name : {"img-1.jpg.copy", "img-2.jpg.copy", "img-1.jpg", "img-2.jpg"}) {
        fs::create_symlink(victim, pictures / name);
    }
    for (const char* copy : {"img-1.jpg", "img-2.jpg"}) {
        EXPECT_EQ(fs::path(alternate_copy(image)).filename(), copy);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pictures / copy))) << copy;
        EXPECT_EQ(testing::read_file(pictures / copy), "picture");
    }

    const fs::path part = pictures / "img.jpg.4242.cycle.part";
    fs::create_symlink(victim, part);
    const fs::path elsewhere = dir.path() / "made-elsewhere";
    const fs::path dangling = pictures / "img.jpg.4243.cycle.part";
    fs::create_symlink(elsewhere, dangling);
    for (const fs::path& name : {part, dangling}) {
        PartFile written(name.string());
        written.write("new", 3);
        written.replace(image);
        EXPECT_EQ(testing::read_file(image), "new");
    }
    EXPECT_EQ(testing::read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
}

// sway's copies go to a folder of this user's alone in the session's runtime
// folder; one that others could write in, or own, or that is a link, is
// refused with the reason, and there is no shared folder to fall back on.
TEST(SwayCopyFolder, IsThisUsersAloneOrRefusedSayingWhy) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> plant;  // null: nothing there
        const char* said;                                   // null: used
    };
    const Case cases[] = {
        {"new", nullptr, nullptr},
        {"an older version's",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0711));
         },
         nullptr},
        {"writable by all",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0777));
         },
         "其他用户也能在里面写文件"},
        {"writable by its group",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0770));
         },
         "其他用户也能在里面写文件"},
        {"a link",
         [](const fs::path& f) { fs::create_directory_symlink(f.parent_path().parent_path(), f); },
         "不是文件夹"},
        {"another user's",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0700));
             if (::lchown(f.c_str(), 65534, 65534) != 0) {
                 throw std::runtime_error("chown");
             }
         },
         "另一个用户"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.said && std::string(c.said) == "另一个用户" && ::geteuid() != 0) continue;
        TempDir dir;
        const fs::path runtime = dir.path() / "runtime";
        fs::create_directories(runtime);
        const fs::path folder = runtime / "wallpaper-switcher";
        if (c.plant) c.plant(folder);
        const std::string image = (dir.path() / "img.jpg").string();
        write_solid(image, 0x808080);
        ScopedEnvironment environment;
        environment.set("XDG_RUNTIME_DIR", runtime.string());
        environment.set("SWAYSOCK", (dir.path() / "no-sway").string());
        std::string said;
        try {
            set_wallpaper_with(DesktopSetter::sway, image);
        } catch (const std::runtime_error& error) {
            said = error.what();  // swaymsg finds no sway
        }
        if (c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(said.find(folder.string()), std::string::npos) << said;
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "img-1.jpg"))) << said;
        } else {
            EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
            EXPECT_EQ(testing::read_file(folder / "img-1.jpg"), testing::read_file(image)) << said;
        }
    }
    // No runtime folder: no copy anywhere, and why.
    ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", "");
    try {
        set_wallpaper_with(DesktopSetter::sway, "/nonexistent/img.jpg");
        ADD_FAILURE() << "a copy for sway without a runtime folder";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("XDG_RUNTIME_DIR"), std::string::npos)
            << error.what();
    }
}

TEST(PlasmaScript, QuotesTheFileAsAJavaScriptString) {
    const std::string script = plasma_script("/home/用户/a\"b\\c.jpg");
    // Percent-encoded by the URI, so no quote or backslash reaches the script.
    EXPECT_NE(script.find("\"file:///home/%E7%94%A8%E6%88%B7/a%22b%5Cc.jpg\""), std::string::npos)
        << script;
    EXPECT_NE(script.find("writeConfig(\"Image\""), std::string::npos);
}

// ---- the X root window on Xvfb ----

class X11Root : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = XOpenDisplay(screen_.name().c_str());
        ASSERT_NE(display_, nullptr);
        environment_.set("DISPLAY", screen_.name());
        environment_.set("XDG_CURRENT_DESKTOP", "");
        environment_.set("WAYLAND_DISPLAY", "");
        environment_.set("SWAYSOCK", "");
        environment_.set("XDG_SESSION_TYPE", "x11");
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }

    Rgb root_pixel(int x, int y) {
        XImage* image =
            XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return static_cast<Rgb>(pixel & 0xffffff);
    }
    Pixmap root_property(const char* name) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, DefaultRootWindow(display_),
                           XInternAtom(display_, name, False), 0, 1, False, XA_PIXMAP, &type,
                           &format, &count, &after, &data);
        const Pixmap pixmap = data && count == 1 ? *reinterpret_cast<Pixmap*>(data) : None;
        if (data) XFree(data);
        return pixmap;
    }
    bool pixmap_exists(Pixmap pixmap) {
        static bool failed;
        failed = false;
        XSync(display_, False);
        const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
            failed = true;
            return 0;
        });
        Window root;
        int x, y;
        unsigned width, height, border, depth;
        XGetGeometry(display_, pixmap, &root, &x, &y, &width, &height, &border, &depth);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !failed;
    }

    VirtualScreen screen_{"320x240x24"};
    ScopedEnvironment environment_;
    Display* display_ = nullptr;
    TempDir dir_;
};

TEST_F(X11Root, RootPixelsAreThePicturesAndThePixmapIsPublished) {
    // Exactly the screen's size: four bands of 80 pixels.
    const std::string picture = (dir_.path() / "bands.png").string();
    write_bands(picture, {{80, 0xff0000}, {80, 0x00ff00}, {80, 0x0000ff}, {80, 0xffff00}}, 240);
    set_desktop_wallpaper(picture);  // no desktop named: the root window
    for (int band = 0; band < 4; ++band) {
        const Rgb expected[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
        for (int x : {band * 80 + 1, band * 80 + 78}) {
            for (int y : {1, 120, 238}) {
                EXPECT_EQ(root_pixel(x, y), expected[band]) << "at " << x << "," << y;
            }
        }
    }
    const Pixmap published = root_property("_XROOTPMAP_ID");
    EXPECT_NE(published, None);
    EXPECT_EQ(root_property("ESETROOT_PMAP_ID"), published);
    // Kept by the server after the setter's connections have closed.
    EXPECT_TRUE(pixmap_exists(published));
}

TEST_F(X11Root, CoversTheScreenCroppingEvenlyAndFreesTheOldPixmap) {
    const std::string first = (dir_.path() / "first.png").string();
    write_solid(first, 0x123456);
    set_x11_root_wallpaper(first, screen_.name());
    const Pixmap old = root_property("_XROOTPMAP_ID");
    EXPECT_EQ(root_pixel(160, 120), 0x123456u);

    // 160x60 (8:3) on a 4:3 screen: scaled by 4 to 640x240, the middle 320
    // columns shown, which are the green band; a stretched picture would
    // show red at the left edge and blue at the right.
    const std::string wide = (dir_.path() / "wide.png").string();
    write_bands(wide, {{40, 0xff0000}, {80, 0x00ff00}, {40, 0x0000ff}}, 60);
    set_x11_root_wallpaper(wide, screen_.name());
    for (int x : {4, 160, 315}) EXPECT_EQ(root_pixel(x, 120), 0x00ff00u) << "at x " << x;
    const Pixmap now = root_property("_XROOTPMAP_ID");
    EXPECT_NE(now, old);
    EXPECT_FALSE(pixmap_exists(old)) << "the replaced pixmap is still held by the server";
    EXPECT_TRUE(pixmap_exists(now));
}

TEST_F(X11Root, ALiveProgramThatPublishesItsOwnPixmapIsLeftConnected) {
    // A desktop program that draws the root and publishes its pixmap in both
    // properties, as a setter would, but stays connected.
    xcb_connection_t* live = xcb_connect(screen_.name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(live), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(live)).data;
    const xcb_pixmap_t own = xcb_generate_id(live);
    xcb_create_pixmap(live, screen->root_depth, own, screen->root, 4, 4);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            live, xcb_intern_atom(live, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        ASSERT_NE(atom, nullptr);
        xcb_change_property(live, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_PIXMAP,
                            32, 1, &own);
        std::free(atom);
    }
    std::free(xcb_get_input_focus_reply(live, xcb_get_input_focus(live), nullptr));

    const std::string picture = (dir_.path() / "solid.png").string();
    write_solid(picture, 0x336699);
    set_x11_root_wallpaper(picture, screen_.name());
    EXPECT_EQ(root_pixel(160, 120), 0x336699u);
    // Still connected: a round trip is answered, and its pixmap is there.
    xcb_get_input_focus_reply_t* answer =
        xcb_get_input_focus_reply(live, xcb_get_input_focus(live), nullptr);
    EXPECT_NE(answer, nullptr);
    std::free(answer);
    EXPECT_EQ(xcb_connection_has_error(live), 0);
    EXPECT_TRUE(pixmap_exists(own));
    xcb_disconnect(live);
}

TEST_F(X11Root, NamesWhatFailed) {
    EXPECT_THROW(
        {
            try {
                set_x11_root_wallpaper((dir_.path() / "missing.jpg").string(), screen_.name());
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("missing.jpg"), std::string::npos);
                throw;
            }
        },
        std::runtime_error);
    const std::string not_picture = (dir_.path() / "text.jpg").string();
    std::ofstream(not_picture) << "no picture";
    EXPECT_THROW(set_x11_root_wallpaper(not_picture, screen_.name()), std::runtime_error);
    EXPECT_THROW(set_x11_root_wallpaper(not_picture, ":987"), std::runtime_error);
}

// A folder name with every character a shell or wordexp treats specially.
const char* const hostile_folder =
    "Photos (2024) $(touch PWNED) 'a' & b;c|d \"q\" \\ `touch PWNED2` 壁纸";

void expect_no_command_ran(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with("PWNED") || name.starts_with(".PWNED")) << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists("/PWNED"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "PWNED"));
}

// ---- settings kept by the desktop, on a real session bus ----

class SessionSettings : public ::testing::Test {
protected:
    TempDir dir_;
    const std::string image_ = (dir_.path() / "壁纸" / "img.jpg").string();
    SessionBus bus_{(dir_.path() / "config").string()};
    ScopedEnvironment environment_;

    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "壁纸");
        environment_.set("DISPLAY", "");
        environment_.set("WAYLAND_DISPLAY", "");
        environment_.set("SWAYSOCK", "");
    }
};

// Twice, with different pictures: GNOME reads a file again only under a new
// name, so each time the key must name a new file holding the new picture.
void expect_key_follows_pictures(const std::string& image, const std::string& desktop,
                                 const std::vector<std::vector<std::string>>& reads, bool as_uri) {
    std::vector<std::string> values;
    for (Rgb colour : {0xff0000u, 0x0000ffu}) {
        write_solid(image, colour);
        const std::string bytes = testing::read_file(image);
        set_desktop_wallpaper(image);
        std::string shown;
        for (const auto& read : reads) {
            const std::string value = output_of(read);
            if (shown.empty()) shown = value;
            EXPECT_EQ(value, shown) << desktop << ": every key names the same file";
        }
        values.push_back(shown);
        // gsettings prints a string quoted: 'file:///...'.
        ASSERT_GE(shown.size(), 2u);
        const std::string inner = shown.substr(1, shown.size() - 2);
        gchar* file =
            as_uri ? g_filename_from_uri(inner.c_str(), nullptr, nullptr) : g_strdup(inner.c_str());
        ASSERT_NE(file, nullptr) << shown;
        EXPECT_EQ(testing::read_file(file), bytes) << desktop << ": " << file;
        EXPECT_EQ(std::filesystem::path(file).parent_path(),
                  std::filesystem::path(image).parent_path());
        g_free(file);
    }
    EXPECT_NE(values[0], values[1]) << desktop << " would not load the second picture";
}

TEST_F(SessionSettings, GnomeKeysThroughDconf) {
    environment_.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    const std::string schema = "org.gnome.desktop.background";
    expect_key_follows_pictures(image_, "GNOME",
                                {{"gsettings", "get", schema, "picture-uri"},
                                 {"gsettings", "get", schema, "picture-uri-dark"}},
                                true);
    // Kept by dconf in this session's own database.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "config" / "dconf" / "user"));
}

TEST_F(SessionSettings, GnomeKeysWithAFolderNameFullOfShellCharacters) {
    environment_.set("XDG_CURRENT_DESKTOP", "GNOME");
    const auto folder = dir_.path() / hostile_folder;
    std::filesystem::create_directories(folder);
    const std::string schema = "org.gnome.desktop.background";
    expect_key_follows_pictures((folder / "img.jpg").string(), "GNOME",
                                {{"gsettings", "get", schema, "picture-uri"}}, true);
    expect_no_command_ran(dir_.path());
}

TEST_F(SessionSettings, CinnamonKey) {
    environment_.set("XDG_CURRENT_DESKTOP", "X-Cinnamon");
    expect_key_follows_pictures(
        image_, "Cinnamon",
        {{"gsettings", "get", "org.cinnamon.desktop.background", "picture-uri"}}, true);
}

TEST_F(SessionSettings, MateKey) {
    environment_.set("XDG_CURRENT_DESKTOP", "MATE");
    expect_key_follows_pictures(
        image_, "MATE", {{"gsettings", "get", "org.mate.background", "picture-filename"}}, false);
}

TEST_F(SessionSettings, XfceEveryMonitorAndWorkspaceThroughXfconfd) {
    // xfdesktop makes these for each monitor and workspace it shows.
    const std::vector<std::string> properties = {
        "/backdrop/screen0/monitorVirtual1/workspace0/last-image",
        "/backdrop/screen0/monitorVirtual1/workspace1/last-image",
        "/backdrop/screen0/monitorHDMI-1/workspace0/last-image",
    };
    for (const auto& property : properties) {
        output_of({"xfconf-query", "-c", "xfce4-desktop", "-n", "-t", "string", "-p", property,
                   "-s", "/usr/share/backgrounds/old.png"});
    }
    // Not a picture setting: left alone.
    output_of({"xfconf-query", "-c", "xfce4-desktop", "-n", "-t", "int", "-p",
               "/backdrop/screen0/monitorVirtual1/workspace0/image-style", "-s", "5"});
    environment_.set("XDG_CURRENT_DESKTOP", "XFCE");
    std::vector<std::vector<std::string>> reads;
    for (const auto& property : properties) {
        reads.push_back({"xfconf-query", "-c", "xfce4-desktop", "-p", property});
    }
    // xfconf-query prints the bare value; quote it as gsettings would.
    std::vector<std::string> values;
    for (Rgb colour : {0x00ff00u, 0xff00ffu}) {
        write_solid(image_, colour);
        set_desktop_wallpaper(image_);
        const std::string shown = output_of(reads[0]);
        for (const auto& read : reads) EXPECT_EQ(output_of(read), shown);
        EXPECT_EQ(testing::read_file(shown), testing::read_file(image_));
        values.push_back(shown);
    }
    EXPECT_NE(values[0], values[1]);
    EXPECT_EQ(output_of({"xfconf-query", "-c", "xfce4-desktop", "-p",
                         "/backdrop/screen0/monitorVirtual1/workspace0/image-style"}),
              "5");
}

TEST_F(SessionSettings, XfceWorkspacesWithoutASettingYetGetOne) {
    // Four workspaces; xfdesktop has shown only the first two on HDMI-1.
    output_of({"xfconf-query", "-c", "xfwm4", "-n", "-t", "int", "-p", "/general/workspace_count",
               "-s", "4"});
    for (const char* property : {"/backdrop/screen0/monitorHDMI-1/workspace0/last-image",
                                 "/backdrop/screen0/monitorHDMI-1/workspace1/last-image"}) {
        output_of({"xfconf-query", "-c", "xfce4-desktop", "-n", "-t", "string", "-p", property,
                   "-s", "/usr/share/backgrounds/old.png"});
    }
    environment_.set("XDG_CURRENT_DESKTOP", "XFCE");
    write_solid(image_, 0x00ff00);
    set_desktop_wallpaper(image_);
    const std::string shown = output_of({"xfconf-query", "-c", "xfce4-desktop", "-p",
                                         "/backdrop/screen0/monitorHDMI-1/workspace0/last-image"});
    EXPECT_EQ(testing::read_file(shown), testing::read_file(image_));
    for (int n = 1; n < 4; ++n) {
        EXPECT_EQ(output_of({"xfconf-query", "-c", "xfce4-desktop", "-p",
                             "/backdrop/screen0/monitorHDMI-1/workspace" + std::to_string(n) +
                                 "/last-image"}),
                  shown)
            << "workspace " << n;
    }
    // No more workspaces than xfwm4 has.
    EXPECT_EQ(output_of({"xfconf-query", "-c", "xfce4-desktop", "-l"}).find("workspace4"),
              std::string::npos);
}

// A monitor plugged in since xfdesktop last ran has no settings yet: it gets
// them under the name xfdesktop gives it (its RandR output; Xvfb's is
// "screen"), for each workspace. Where xfdesktop numbers its monitors
// (before 4.14), no name can be guessed, and none is made.
TEST_F(SessionSettings, XfceMonitorNotShownYetGetsItsSettings) {
    struct Case {
        const char* shown_monitor;
        bool new_one_made;
    };
    for (const Case c : {Case{"monitorHDMI-1", true}, Case{"monitor0", false}}) {
        const VirtualScreen screen;
        environment_.set("DISPLAY", screen.name());
        output_of({"xfconf-query", "-c", "xfwm4", "-n", "-t", "int", "-p",
                   "/general/workspace_count", "-s", "2"});
        output_of({"xfconf-query", "-c", "xfce4-desktop", "-r", "-R", "-p", "/backdrop"});
        output_of({"xfconf-query", "-c", "xfce4-desktop", "-n", "-t", "string", "-p",
                   std::string("/backdrop/screen0/") + c.shown_monitor + "/workspace0/last-image",
                   "-s", "/usr/share/backgrounds/old.png"});
        environment_.set("XDG_CURRENT_DESKTOP", "XFCE");
        write_solid(image_, 0x00ff00);
        set_desktop_wallpaper(image_);
        const std::string listed = output_of({"xfconf-query", "-c", "xfce4-desktop", "-l"});
        for (int n = 0; n < 2; ++n) {
            const std::string property =
                "/backdrop/screen0/monitorscreen/workspace" + std::to_string(n) + "/last-image";
            EXPECT_EQ(listed.find(property) != std::string::npos, c.new_one_made)
                << c.shown_monitor << "\n"
                << listed;
            if (c.new_one_made) {
                EXPECT_EQ(testing::read_file(
                              output_of({"xfconf-query", "-c", "xfce4-desktop", "-p", property})),
                          testing::read_file(image_));
            }
        }
    }
}

TEST_F(SessionSettings, XfceWithoutBackdropSettingsSaysSo) {
    environment_.set("XDG_CURRENT_DESKTOP", "XFCE");
    write_solid(image_, 0x00ff00);
    try {
        set_desktop_wallpaper(image_);
        FAIL() << "no xfdesktop settings, yet no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("xfdesktop"), std::string::npos) << error.what();
    }
}

// KDE Plasma cannot run here (no plasmashell in this machine's packages that
// starts without a GPU session); what runs is the choice of the tool and the
// file it is given, through a stand-in on PATH that records its arguments.
TEST_F(SessionSettings, KdeHandsTheNewNameToPlasmaApplyWallpaperImage) {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto record = dir_.path() / "called.txt";
    const auto tool = bin / "plasma-apply-wallpaperimage";
    std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> '" << record.string()
                        << "'\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    environment_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    environment_.set("XDG_CURRENT_DESKTOP", "KDE");
    write_solid(image_, 0x00ff00);
    set_desktop_wallpaper(image_);
    write_solid(image_, 0x0000ff);
    set_desktop_wallpaper(image_);
    const std::string folder = std::filesystem::path(image_).parent_path().string();
    EXPECT_EQ(testing::read_file(record),
              "1\n" + folder + "/img-1.jpg\n1\n" + folder + "/img-2.jpg\n");
}

// ---- sway, headless ----

// The pixel at (x, y) of a PNG file, or 0 when it cannot be read.
Rgb png_pixel(const std::filesystem::path& file, int x, int y) {
    if (file.empty()) return 0;
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pixels) return 0;
    const guchar* p = gdk_pixbuf_get_pixels(pixels) + y * gdk_pixbuf_get_rowstride(pixels) +
                      x * gdk_pixbuf_get_n_channels(pixels);
    const Rgb colour = (Rgb(p[0]) << 16) | (Rgb(p[1]) << 8) | p[2];
    g_object_unref(pixels);
    return colour;
}

TEST(Sway, BackgroundOnTheHeadlessOutputIsThePicture) {
    // scripts/install-deps.sh installs all three.
    ASSERT_TRUE(program_in_path("sway") && program_in_path("swaybg") && program_in_path("grim"));
    TempDir dir;
    const testing::HeadlessSway sway(dir.path(), "320x240");
    ScopedEnvironment environment;
    sway.enter(environment);

    // sway expands the background's path as a shell would: no folder name
    // may run a command or break the setting.
    // The second has no blank, which sway's command line would split: the
    // whole name would reach sway's expansion in one piece.
    for (const char* folder : {"壁纸", "壁纸$(touch$IFS.PWNED3)", hostile_folder}) {
        SCOPED_TRACE(folder);
        const auto pictures = dir.path() / folder;
        std::filesystem::create_directories(pictures);
        const std::string image = (pictures / "img.jpg").string();
        for (Rgb colour : {0xff8000u, 0x0080ffu}) {
            write_solid(image, colour, 32, 24);
            EXPECT_NO_THROW(set_desktop_wallpaper(image));
            // swaybg draws shortly after sway has been told.
            Rgb seen = 0;
            for (int attempt = 0; attempt < 50 && seen != colour; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                seen = png_pixel(sway.screenshot(), 160, 120);
            }
            EXPECT_EQ(seen, colour) << "sway: " << sway.log();
        }
    }
    expect_no_command_ran(dir.path());
}

}  // namespace
}  // namespace wallpaper
