// The Linux program as a user runs it, and what its tests drive it with: its
// GTK window on an X server (Xvfb), synthetic mouse and keyboard input
// (XTest), a session bus, the picture service on nginx (run_program_tests.sh
// starts it), the wallpaper going to the X root window.
#pragma once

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

#include "switcher/settings/ini_text.h"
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

inline std::string required_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        throw std::runtime_error(std::string(name) +
                                 " is not set: run through run_program_tests.sh");
    return value;
}

// Waits until `done` holds, up to `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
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
    // How many shown top-level windows have this title.
    int count_windows(const std::string& wanted) {
        XSync(display_, False);
        return count(root(), wanted, 2);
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

    void click(int x, int y, unsigned button = 1) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
        XTestFakeButtonEvent(display_, button, True, 0);
        XTestFakeButtonEvent(display_, button, False, 0);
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
    void move(int x, int y) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
        XSync(display_, False);
    }
    // Text as typed on a keyboard, Chinese too (xdotool maps a spare key to
    // each character; a pause between characters lets the program see the
    // new mapping first).
    void type(const std::string& text) {
        XSync(display_, False);
        const CommandResult typed =
            run_command({"xdotool", "type", "--delay", "120", text}, std::chrono::seconds(60));
        if (typed.exit_code != 0) throw std::runtime_error("xdotool: " + typed.output);
    }
    // Text typed into the field that has the keyboard, replacing what it
    // held, then read back through the clipboard (select all, copy) and typed
    // again if a busy machine lost a character on the way (xdotool's
    // remapped keys can arrive before the program has seen the new mapping).
    void type_into_field(const std::string& text) {
        std::string held;
        for (int attempt = 0; attempt < 3; ++attempt) {
            key(XK_a, XK_Control_L);
            type(text);
            key(XK_a, XK_Control_L);
            key(XK_c, XK_Control_L);
            // The program takes the clipboard when its loop gets to the copy.
            const bool taken = eventually(
                [&] {
                    const CommandResult copied = run_command(
                        {"xclip", "-selection", "clipboard", "-o"}, std::chrono::seconds(10));
                    held = copied.output;
                    return copied.exit_code == 0 && held == text;
                },
                3s);
            key(XK_End);
            if (taken) return;
        }
        throw std::runtime_error("the field holds '" + held + "' after typing '" + text +
                                 "' three times");
    }
    void focus(Window window) {
        XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }
    // No window has the keyboard: a field draws no cursor.
    void unfocus() {
        XSetInputFocus(display_, None, RevertToNone, CurrentTime);
        XSync(display_, False);
    }
    // The keyboard goes to the window under the pointer, as at the start.
    void focus_follows_pointer() {
        XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }
    // Asks the window whether its program answers, as a window manager does
    // to find a hung one (_NET_WM_PING); true once the answer came within
    // `limit`.
    bool answers_ping(Window window, std::chrono::milliseconds limit) {
        const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
        XSelectInput(display_, root(), SubstructureNotifyMask);
        const long stamp = ++pings_;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = stamp;
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            while (!answered && XPending(display_) > 0) {
                XEvent got;
                XNextEvent(display_, &got);
                answered = got.type == ClientMessage && got.xclient.message_type == protocols &&
                           static_cast<Atom>(got.xclient.data.l[0]) == ping &&
                           got.xclient.data.l[1] == stamp;
            }
            if (!answered) std::this_thread::sleep_for(10ms);
        }
        XSelectInput(display_, root(), NoEventMask);
        XSync(display_, False);
        return answered;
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
    int count(Window parent, const std::string& wanted, int depth) {
        Window root_back, grandparent;
        Window* children = nullptr;
        unsigned children_count = 0;
        if (!XQueryTree(display_, parent, &root_back, &grandparent, &children, &children_count)) {
            return 0;
        }
        int found = 0;
        for (unsigned i = 0; i < children_count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            if (text_property(children[i], "_NET_WM_NAME") == wanted) {
                ++found;
            } else if (depth > 1) {
                found += count(children[i], wanted, depth - 1);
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
    long pings_ = 0;
};

inline bool near(Rgb a, Rgb b, int tolerance = 24) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xff) -
                     static_cast<int>((b >> shift) & 0xff)) > tolerance) {
            return false;
        }
    }
    return true;
}

inline int count_near(const std::vector<Rgb>& pixels, Rgb colour, int tolerance) {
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
    // Requests whose asker hung up while held.
    int dropped() const { return dropped_.load(); }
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
        while (!changed_.wait_for(lock, 20ms, [this] { return released_ || stopping_; })) {
            // The asker gave up: its end of the connection is closed.
            pollfd closed{connection, POLLIN, 0};
            if (poll(&closed, 1, 0) > 0 && recv(connection, buffer, 1, MSG_PEEK) <= 0) {
                ++dropped_;
                return;
            }
        }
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
    std::atomic<int> dropped_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;  // under mutex_
    bool stopping_ = false;  // under mutex_
    std::thread thread_;
};

// A PNG of one colour, as a picture service sends it.
inline std::string png_of(Rgb colour) {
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
        for (const char* name :
             {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "GDMSESSION",
              "WAYLAND_DISPLAY", "SWAYSOCK", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "GDK_SCALE"}) {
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

    BackgroundProcess start(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{WALLPAPER_LINUX_PROGRAM};
        argv.insert(argv.end(), options.begin(), options.end());
        return BackgroundProcess(argv, -1, log_.string());
    }
    fs::path settings_file() const {
        return home_.path() / ".config" / "wallpaper-switcher" / "wallpaper-switcher.ini";
    }
    // A key of the settings file as it is now.
    std::optional<std::string> setting(const std::string& section, const std::string& key) const {
        return ini_value(testing::read_file(settings_file()), section, key);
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

    // A settings file whose 影视 (host A) comes from `host`, and which keeps
    // 影视 and `interval` as the last start's choices.
    void use_host_a(const std::string& host, const std::string& interval) {
        std::ofstream(settings_file())
            << "[services]\nhost_a=" << host
            << "\nhost_c=" << required_environment("WALLPAPER_TEST_HTTPS_HOST")
            << "\n[switcher]\ncategory=yingshi\ninterval=" << interval << "\n";
    }
    // Dismisses the box titled `title` with its default button.
    // Presses Return in the box until it is gone, as a user presses again
    // when nothing happened: on a busy machine a key can come before GTK
    // takes keys in the new box.
    bool dismiss(const std::string& title) {
        const auto box = screen_->wait_for_window(title);
        if (!box) return false;
        for (int press = 0; press < 6; ++press) {
            if (!screen_->window(title)) return true;
            screen_->focus(*box);
            screen_->key(XK_Return);
            if (eventually([&] { return !screen_->window(title); }, 5s)) return true;
        }
        return false;
    }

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
    // The desktop entry's action, as a launcher runs it: its command line,
    // with the program under test for the installed one.
    BackgroundProcess start_desktop_action(const char* action) {
        GKeyFile* entry = g_key_file_new();
        gchar* exec = nullptr;
        if (g_key_file_load_from_file(entry, WALLPAPER_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr)) {
            exec = g_key_file_get_string(entry, (std::string("Desktop Action ") + action).c_str(),
                                         "Exec", nullptr);
        }
        g_key_file_free(entry);
        gchar** argv = nullptr;
        const bool parsed = exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr);
        g_free(exec);
        if (!parsed) throw std::runtime_error(std::string("no action ") + action);
        std::vector<std::string> options;
        for (gchar** arg = argv + 1; *arg; ++arg) options.emplace_back(*arg);
        const std::string program = argv[0];
        g_strfreev(argv);
        if (program != "wallpaper-switcher") throw std::runtime_error("the action runs " + program);
        return start(options);
    }
    // The desktop's default program for folders and web pages: one that
    // writes down what it was asked to open.
    fs::path record_default_opener() {
        const fs::path opener = home_.path() / "opener";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.log\"\n";
        fs::permissions(opener, fs::perms::owner_all);
        const fs::path applications = home_.path() / ".local" / "share" / "applications";
        fs::create_directories(applications);
        std::ofstream(applications / "opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << opener.string()
            << " %u\nMimeType=inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(home_.path() / ".config" / "mimeapps.list")
            << "[Default Applications]\ninode/directory=opener.desktop\n"
            << "x-scheme-handler/http=opener.desktop\nx-scheme-handler/https=opener.desktop\n";
        return opener.string() + ".log";
    }
    // The window's right-click menu, then its `item`-th entry (from 1):
    // counted from the top, or from the bottom when negative. Keys go to the
    // menu once it is up: it opens at the pointer and reaches below the
    // window, where the desktop showed before. (Counted from each end, an
    // item is reached the same way whether "图片出处", greyed while there is
    // no origin, lies before it or not.)
    void choose_from_menu(Window window, int item) {
        const Rect at = screen_->rect(window);
        open_menu(window, [&] { screen_->click(at.x + 100, at.y + 42, 3); });
        choose_item(item);
    }
    // The same, the menu opened from the keyboard (Shift+F10, the menu key)
    // while the window has the focus.
    void choose_from_menu_by_key(Window window, KeySym key, KeySym modifier, int item) {
        open_menu(window, [&] {
            screen_->focus(window);
            screen_->key(key, modifier);
        });
        choose_item(item);
    }
    void open_menu(Window window, const std::function<void()>& open) {
        const Rect at = screen_->rect(window);
        const Rect below{at.x + 110, at.y + at.height + 5, 60, 20};
        const auto before = screen_->pixels(below);
        open();
        if (!eventually([&] { return screen_->pixels(below) != before; }, 10s)) {
            throw std::runtime_error("no menu\n" + log());
        }
        std::this_thread::sleep_for(200ms);
    }
    void choose_item(int item) {
        for (int i = 0; i < std::abs(item); ++i) screen_->key(item > 0 ? XK_Down : XK_Up);
        screen_->key(XK_Return);
    }
    // Hovers over the category label, as often as it takes, until its tooltip
    // (where the picture came from) shows below it; then moves away until it
    // is gone. False when none comes within `limit`.
    bool label_tooltip_shows(Window window, std::chrono::milliseconds limit) {
        return tooltip_shows(window, 110, 42, limit);
    }
    // The same over the point (x, y) of the window, in design units.
    bool tooltip_shows(Window window, int x, int y, std::chrono::milliseconds limit) {
        const Rect at = screen_->rect(window);
        const Rect below{at.x + x - 10, at.y + at.height + 10, 20, 10};
        const auto away = [&] { screen_->move(at.x + 10, at.y + at.height + 150); };
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            away();
            std::this_thread::sleep_for(300ms);
            const auto before = screen_->pixels(below);
            screen_->move(at.x + x, at.y + y);
            if (eventually([&] { return screen_->pixels(below) != before; }, 2s)) {
                away();
                eventually([&] { return screen_->pixels(below) == before; }, 5s);
                return true;
            }
        }
        return false;
    }
    // What a sanitizer said about the program while it ran (in the
    // sanitizer presets' builds).
    bool sanitizer_said_nothing() const {
        const std::string said = log();
        return said.find("Sanitizer") == std::string::npos &&
               said.find("runtime error") == std::string::npos;
    }
    // The category label's pixels.
    std::vector<Rgb> label_pixels(Window window) { return screen_->pixels(label_area(window)); }
    // The pixels of `area` once they hold still for half a second (at most
    // 10 s): a redraw under way, or thumbnails still being made, are not what
    // the window shows.
    std::vector<Rgb> settled_pixels(Rect area) {
        auto last = screen_->pixels(area);
        for (int look = 0; look < 20; ++look) {
            std::this_thread::sleep_for(500ms);
            auto now = screen_->pixels(area);
            if (now == last) break;
            last = std::move(now);
        }
        return last;
    }
    Rect label_area(Window window) {
        const Rect at = screen_->rect(window);
        return {at.x + 85, at.y + 30, 66, 25};
    }
    // Whether " 换一类 " shows its green caption: the window takes input
    // (while " 下一张>> " fetches, every caption is grey).
    bool usable(Window window) {
        const Rect at = screen_->rect(window);
        return count_near(screen_->pixels({at.x, at.y, 60, 25}), 0x00f235, 20) > 8;
    }
    // Once the window takes input (the label then shows the category, not
    // "正在换…"), clicks " 换一类 " until the category label changes, as a
    // user clicks again when nothing happened.
    bool change_category(Window window) {
        if (!eventually([&] { return usable(window); }, 20s)) return false;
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

}  // namespace
}  // namespace wallpaper
