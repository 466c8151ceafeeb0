// The Linux program as a user runs it: its GTK window on an X server (Xvfb),
// driven by synthetic mouse and keyboard input (XTest), with a session bus,
// against the picture service on nginx (run_program_tests.sh starts it), the
// wallpaper going to the X root window.
#include <gtest/gtest.h>
// After GoogleTest: X11 defines None as a macro.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/linux/session_processes.h"
#include "tests/support/test_support.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::ScopedEnvironment;
using testing::SessionBus;
using testing::TempDir;
using testing::VirtualScreen;

constexpr const char* title = "壁纸切---by vemrak--->wallpaper-switcher";
using Rgb = std::uint32_t;

std::string required_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        throw std::runtime_error(std::string(name) +
                                 " is not set: run through run_program_tests.sh");
    return value;
}

// Waits until `done` holds, up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// What a user sees and does on the X display.
class Screen {
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) throw std::runtime_error("cannot open " + name);
        // Windows come and go while they are looked at: a window gone
        // between two requests is no failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() { XCloseDisplay(display_); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The shown top-level window with this title: a child of the root, or
    // of a window manager's frame.
    std::optional<Window> window(const std::string& wanted) {
        XSync(display_, False);
        return find(root(), wanted, 2);
    }
    std::optional<Window> wait_for_window(const std::string& wanted,
                                          std::chrono::milliseconds limit = 15s) {
        std::optional<Window> found;
        eventually([&] { return (found = window(wanted)).has_value(); }, limit);
        return found;
    }

    Rect rect(Window window) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display_, window, &attributes);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
        return {x, y, attributes.width, attributes.height};
    }

    std::optional<unsigned long> cardinal(Window window, const char* name) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data);
        std::optional<unsigned long> value;
        // Xlib hands 32-bit items over as longs, sign-extended.
        if (data && count == 1 && format == 32) {
            value = *reinterpret_cast<unsigned long*>(data) & 0xffffffffUL;
        }
        if (data) XFree(data);
        return value;
    }
    std::optional<unsigned long> root_pixmap() { return cardinal(root(), "_XROOTPMAP_ID"); }

    // The screen's pixels in `area`, as 0xRRGGBB.
    std::vector<Rgb> pixels(const Rect& area) {
        XImage* image =
            XGetImage(display_, root(), area.x, area.y, static_cast<unsigned>(area.width),
                      static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
        std::vector<Rgb> result;
        if (!image) return result;
        for (int y = 0; y < area.height; ++y) {
            for (int x = 0; x < area.width; ++x) {
                result.push_back(static_cast<Rgb>(XGetPixel(image, x, y) & 0xffffff));
            }
        }
        XDestroyImage(image);
        return result;
    }
    Rgb pixel(int x, int y) { return pixels({x, y, 1, 1}).at(0); }

    void click(int x, int y) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
        XTestFakeButtonEvent(display_, 1, True, 0);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XSync(display_, False);
    }
    void key(KeySym symbol, KeySym modifier = NoSymbol) {
        const KeyCode modifier_code = modifier ? XKeysymToKeycode(display_, modifier) : 0;
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        if (modifier_code) XTestFakeKeyEvent(display_, modifier_code, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        if (modifier_code) XTestFakeKeyEvent(display_, modifier_code, False, 0);
        XSync(display_, False);
    }
    void focus(Window window) {
        XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }
    // The close box: what a window manager sends.
    void close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

    // A plain black window of our own over `area`, placed by no window
    // manager; what it hides, the windows below must draw again once it is
    // gone.
    Window cover(const Rect& area) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0;
        const Window window =
            XCreateWindow(display_, root(), area.x, area.y, static_cast<unsigned>(area.width),
                          static_cast<unsigned>(area.height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window);
        XSync(display_, False);
        return window;
    }
    void uncover(Window window) {
        XDestroyWindow(display_, window);
        XSync(display_, False);
    }

    // A window of our own, as a panel makes: a dock along the top edge that
    // keeps `height` pixels from other windows.
    Window dock_on_top(int width, int height) {
        const Window dock =
            XCreateSimpleWindow(display_, root(), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, 0, 0x202020);
        const Atom dock_type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False),
                        XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&dock_type), 1);
        // left, right, top, bottom, then the start and end of each edge.
        const long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
        XChangeProperty(display_, dock, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
        XMapWindow(display_, dock);
        XSync(display_, False);
        return dock;
    }
    // left, right, top, bottom of the frame a window manager put around it.
    std::vector<long> frame_extents(Window window) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_FRAME_EXTENTS", False), 0,
                           4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
        std::vector<long> extents;
        if (data && count == 4) {
            const long* values = reinterpret_cast<const long*>(data);
            extents.assign(values, values + 4);
        }
        if (data) XFree(data);
        return extents;
    }
    // A root property of 32-bit items (cardinals, atoms, windows).
    std::vector<long> root_cardinals(const char* name) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, root(), XInternAtom(display_, name, False), 0, 64, False,
                           AnyPropertyType, &type, &format, &count, &after, &data);
        std::vector<long> values;
        if (data)
            values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        if (data) XFree(data);
        return values;
    }

private:
    Window root() const { return DefaultRootWindow(display_); }
    std::optional<Window> find(Window parent, const std::string& wanted, int depth) {
        Window root_back, grandparent;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, parent, &root_back, &grandparent, &children, &count)) return {};
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            if (text_property(children[i], "_NET_WM_NAME") == wanted) {
                found = children[i];
            } else if (depth > 1) {
                found = find(children[i], wanted, depth - 1);
            }
        }
        if (children) XFree(children);
        return found;
    }
    std::string text_property(Window window, const char* name) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data);
        std::string text = data ? std::string(reinterpret_cast<char*>(data), count) : "";
        if (data) XFree(data);
        return text;
    }

    Display* display_;
};

bool near(Rgb a, Rgb b, int tolerance = 24) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xff) -
                     static_cast<int>((b >> shift) & 0xff)) > tolerance) {
            return false;
        }
    }
    return true;
}

int count_near(const std::vector<Rgb>& pixels, Rgb colour, int tolerance) {
    int count = 0;
    for (Rgb p : pixels) count += near(p, colour, tolerance);
    return count;
}

// The program on a screen of its own, with its own home folder and session
// bus, naming the test's picture service in its settings file.
// A picture service that takes each request and holds it unanswered until
// release(), then answers it, and every later one, with `picture`: a fetch
// that stalls for as long as the test likes and then succeeds. One request at
// a time; the others wait in the listen queue.
class HeldService {
public:
    explicit HeldService(std::string picture) : picture_(std::move(picture)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (listener_ >= 0) close(listener_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HeldService() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
        close(listener_);
    }
    HeldService(const HeldService&) = delete;
    HeldService& operator=(const HeldService&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    bool stopping() {
        const std::lock_guard lock(mutex_);
        return stopping_;
    }
    void serve() {
        while (!stopping()) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            answer(connection);
            close(connection);
        }
    }
    void answer(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, 5000) <= 0) return;
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        ++requests_;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_ || stopping_; });
        if (stopping_) return;
        lock.unlock();
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                  std::to_string(picture_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + picture_;
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t put =
                send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return;
            sent += static_cast<std::size_t>(put);
        }
    }

    const std::string picture_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;  // under mutex_
    bool stopping_ = false;  // under mutex_
    std::thread thread_;
};

// A PNG of one colour, as a picture service sends it.
std::string png_of(Rgb colour) {
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 48);
    gdk_pixbuf_fill(pixels, colour << 8 | 0xff);
    gchar* bytes = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixels, &bytes, &size, "png", nullptr, nullptr);
    g_object_unref(pixels);
    if (!saved) throw std::runtime_error("cannot make a PNG");
    std::string picture(bytes, size);
    g_free(bytes);
    return picture;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("HOME", home_.str());
        environment_.set("DISPLAY", screen_name_.name());
        for (const char* name : {"XDG_CURRENT_DESKTOP", "WAYLAND_DISPLAY", "SWAYSOCK",
                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME", "GDK_SCALE"}) {
            environment_.set(name, "");
        }
        environment_.set("XDG_SESSION_TYPE", "x11");
        environment_.set("LANG", "C.UTF-8");
        environment_.set("NO_AT_BRIDGE", "1");
        environment_.set("WALLPAPER_SWITCHER_EXTRA_CA", required_environment("WALLPAPER_TEST_CA"));
        const fs::path config = home_.path() / ".config" / "wallpaper-switcher";
        fs::create_directories(config);
        std::ofstream(config / "wallpaper-switcher.ini")
            << "[services]\nhost_a=" << required_environment("WALLPAPER_TEST_HTTP_HOST")
            << "\nhost_b=http://" << required_environment("WALLPAPER_TEST_HTTP_HOST")
            << "/\nhost_c=" << required_environment("WALLPAPER_TEST_HTTPS_HOST") << "\n";
        bus_.emplace((home_.path() / ".config").string());
        screen_.emplace(screen_name_.name());
    }

    BackgroundProcess start() {
        return BackgroundProcess({WALLPAPER_LINUX_PROGRAM}, -1, log_.string());
    }
    std::string log() const { return testing::read_file(log_); }
    fs::path image() const { return home_.path() / "Pictures" / "壁纸" / "img.jpg"; }

    // Clicks at a point given in design units of the window.
    void click_in(Window window, int x, int y, int scale = 1) {
        const Rect at = screen_->rect(window);
        screen_->click(at.x + x * scale, at.y + y * scale);
    }
    // The picture's category, from the colour it was made in.
    std::string category_of(const std::string& bytes) {
        const fs::path pictures = required_environment("WALLPAPER_TEST_PICTURES");
        for (const auto& folder : fs::directory_iterator(pictures)) {
            for (const auto& file : fs::directory_iterator(folder.path())) {
                if (testing::read_file(file.path()) == bytes) return folder.path().filename();
            }
        }
        return "";
    }

    // The picture the held service sends: yellow, which no category's is.
    static constexpr Rgb held_colour = 0xffff00;

    // Starts the program with host A on `held`, lets its first cycle put a
    // picture up and holds the next one for 99 minutes, moves to 影视 (host
    // A) and clicks " 下一张>> ", whose fetch then waits on `held`.
    BackgroundProcess start_with_held_next(HeldService& held, Window& window) {
        std::ofstream(home_.path() / ".config" / "wallpaper-switcher" / "wallpaper-switcher.ini")
            << "[services]\nhost_a=" << held.host()
            << "\nhost_c=" << required_environment("WALLPAPER_TEST_HTTPS_HOST") << "\n";
        BackgroundProcess program = start();
        const auto shown = screen_->wait_for_window(title);
        if (!shown) throw std::runtime_error("no window\n" + log());
        window = *shown;
        click_in(window, 190, 42);
        screen_->key(XK_a, XK_Control_L);
        for (KeySym k : {XK_9, XK_9}) screen_->key(k);
        if (!eventually([&] { return screen_->root_pixmap().has_value(); }, 20s)) {
            throw std::runtime_error("no first picture\n" + log());
        }
        std::this_thread::sleep_for(1s);
        click_in(window, 25, 12);  // 换一类: 影视
        std::this_thread::sleep_for(500ms);
        click_in(window, 120, 12);  // 下一张>>
        if (!eventually([&] { return held.requests() == 1; }, 10s)) {
            throw std::runtime_error("the button's fetch never came\n" + log());
        }
        return program;
    }
    // What a sanitizer said about the program while it ran (in the
    // sanitizer presets' builds).
    bool sanitizer_said_nothing() const {
        const std::string said = log();
        return said.find("Sanitizer") == std::string::npos &&
               said.find("runtime error") == std::string::npos;
    }
    // The category label's pixels.
    std::vector<Rgb> label_pixels(Window window) {
        const Rect at = screen_->rect(window);
        return screen_->pixels({at.x + 85, at.y + 30, 66, 25});
    }
    // Clicks " 换一类 " until the category label changes, as a user clicks
    // again when nothing happened: while " 下一张>> " fetches, the window
    // takes no input, and it is usable again only a moment after the picture
    // is on the desktop.
    bool change_category(Window window) {
        const auto before = label_pixels(window);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            click_in(window, 25, 12);
            if (eventually([&] { return label_pixels(window) != before; }, 1s)) return true;
        }
        return false;
    }

    TempDir home_;
    VirtualScreen screen_name_{"1600x900x24"};
    ScopedEnvironment environment_;
    std::optional<SessionBus> bus_;
    std::optional<Screen> screen_;
    const fs::path log_ = home_.path() / "program.log";
};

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
    std::this_thread::sleep_for(500ms);  // drawn after it is mapped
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
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(count_near(screen_->pixels({at.x, at.y, 120, 50}), 0x00f235, 20), 30);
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
    const auto notice = screen_->wait_for_window("by Vemrak");
    ASSERT_TRUE(notice) << log();
    EXPECT_FALSE(screen_->window(title));
    screen_->focus(*notice);
    screen_->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return !screen_->window("by Vemrak"); }, 5s));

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

TEST_F(Program, StoppedThenClosedItEnds) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    click_in(*window, 40, 42);  // 停止切换
    screen_->close(*window);
    const auto notice = screen_->wait_for_window("by Vemrak");
    ASSERT_TRUE(notice) << log();
    screen_->focus(*notice);
    screen_->key(XK_Return);
    // Once the cycle in progress has applied its picture (6 s at start-up).
    EXPECT_EQ(program.wait_for_exit(20s), 0) << log();
    EXPECT_TRUE(screen_->root_pixmap().has_value()) << "the last cycle's picture is missing";
}

TEST_F(Program, StoppedAndClosedItGivesWayToANewStart) {
    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    click_in(*window, 40, 42);  // 停止切换
    screen_->close(*window);
    const auto notice = screen_->wait_for_window("by Vemrak");
    ASSERT_TRUE(notice) << log();
    screen_->focus(*notice);
    screen_->key(XK_Return);
    ASSERT_TRUE(eventually([&] { return !screen_->window("by Vemrak"); }, 5s));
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

TEST_F(Program, WhileNextFetchesTheWindowDrawsButTakesNoInput) {
    HeldService held(png_of(held_colour));
    Window window{};
    BackgroundProcess program = start_with_held_next(held, window);
    const auto pixmap_before = screen_->root_pixmap();
    const Rect at = screen_->rect(window);
    const Rect type_button{at.x, at.y, 60, 25};

    // Hidden and shown again, the window draws itself anew: GTK's loop runs.
    const Window cover = screen_->cover(at);
    ASSERT_TRUE(
        eventually([&] { return count_near(screen_->pixels(type_button), 0x00f235, 20) == 0; }, 3s))
        << "the cover does not hide the window";
    screen_->uncover(cover);
    EXPECT_TRUE(
        eventually([&] { return count_near(screen_->pixels(type_button), 0x00f235, 20) > 8; }, 3s))
        << "the window was not drawn again during the fetch";

    // A click on 换一类 goes nowhere while the picture is fetched.
    const auto label_waiting = label_pixels(window);
    click_in(window, 25, 12);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(label_pixels(window), label_waiting) << "the category changed during the fetch";
    EXPECT_EQ(screen_->root_pixmap(), pixmap_before);

    // Once the picture is saved and on the desktop, the window is usable
    // again: the first click that changes the category finds it there.
    held.release();
    ASSERT_TRUE(change_category(window)) << "the window stayed unusable after the fetch\n" << log();
    EXPECT_NE(screen_->root_pixmap(), pixmap_before);
    EXPECT_TRUE(near(screen_->pixel(400, 400), held_colour, 6))
        << "usable before the picture was on the desktop: " << std::hex << screen_->pixel(400, 400);
    EXPECT_EQ(testing::read_file(image()), png_of(held_colour));
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(sanitizer_said_nothing()) << log();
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
    ASSERT_TRUE(
        eventually([&] { return screen_->root_cardinals("_NET_SUPPORTED").size() > 0; }, 10s))
        << testing::read_file(home_.path() / "xfwm4.log");
    screen_->dock_on_top(1600, 40);
    ASSERT_TRUE(eventually(
        [&] {
            const auto area = screen_->root_cardinals("_NET_WORKAREA");
            return area.size() >= 4 && area[1] == 40;
        },
        10s))
        << "xfwm4 took no work area from the panel";

    BackgroundProcess program = start();
    const auto window = screen_->wait_for_window(title);
    ASSERT_TRUE(window) << log();
    std::vector<long> frame;
    ASSERT_TRUE(
        eventually([&] { return (frame = screen_->frame_extents(*window)).size() == 4; }, 10s));
    EXPECT_GT(frame[2], 0) << "no title bar";
    // Placed, and then placed again with the frame once it is known.
    Rect at;
    const bool placed = eventually(
        [&] {
            at = screen_->rect(*window);
            return at.x - frame[0] == 1300 && at.y - frame[2] == 40;
        },
        5s);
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
    EXPECT_TRUE(fs::exists(home_.path() / "sway" / "sway-runtime" / "wallpaper-switcher" /
                           "img-1.jpg"));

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
