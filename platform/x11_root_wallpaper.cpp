#include "platform/x11_root_wallpaper.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace wallpaper {
namespace {

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using UniquePixbuf = std::unique_ptr<GdkPixbuf, ObjectUnref>;

struct XFreer {
    void operator()(void* data) const { XFree(data); }
};

// X errors arrive later and asynchronously, and by default end the process.
// Errors on this file's own connections are kept for the step that caused
// them; errors on any other connection (the window's) go to the handler that
// was there before, so the toolkit's own handling stays as it was.
std::mutex x_errors_mutex;
std::map<Display*, int> x_errors;  // connection -> first error code since last asked
XErrorHandler previous_x_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        const std::lock_guard lock(x_errors_mutex);
        const auto watched = x_errors.find(display);
        if (watched != x_errors.end()) {
            if (watched->second == 0) watched->second = event->error_code;
            return 0;
        }
    }
    return previous_x_handler ? previous_x_handler(display, event) : 0;
}

// A connection whose errors are kept, and closed on destruction.
class Connection {
public:
    explicit Connection(const char* name) : display_(XOpenDisplay(name)) {
        static std::once_flag installed;
        std::call_once(installed, [] { previous_x_handler = XSetErrorHandler(on_x_error); });
        if (!display_) return;
        const std::lock_guard lock(x_errors_mutex);
        x_errors[display_] = 0;
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    void close() {
        if (!display_) return;
        XCloseDisplay(display_);
        const std::lock_guard lock(x_errors_mutex);
        x_errors.erase(display_);
        display_ = nullptr;
    }
    // The first error since the last call, once the server has answered
    // every request made so far; 0 for none.
    int error() {
        XSync(display_, False);
        const std::lock_guard lock(x_errors_mutex);
        return std::exchange(x_errors[display_], 0);
    }

private:
    Display* display_;
};

UniquePixbuf load_covering(const std::string& path, int width, int height) {
    GError* error = nullptr;
    UniquePixbuf picture(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (!picture) {
        const std::string why = error ? error->message : "unknown reason";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot read the picture \"" + path + "\": " + why);
    }
    // The rotation a camera wrote into the file.
    UniquePixbuf upright(gdk_pixbuf_apply_embedded_orientation(picture.get()));
    if (upright) picture = std::move(upright);

    const int source_width = gdk_pixbuf_get_width(picture.get());
    const int source_height = gdk_pixbuf_get_height(picture.get());
    // Cover the screen: the larger of the two scales, the overflow cut off
    // evenly on both sides.
    const double scale = std::max(static_cast<double>(width) / source_width,
                                  static_cast<double>(height) / source_height);
    UniquePixbuf screen(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    if (!screen) throw std::runtime_error("not enough memory for a screen-sized picture");
    gdk_pixbuf_fill(screen.get(), 0x000000ff);
    const double offset_x = (width - source_width * scale) / 2;
    const double offset_y = (height - source_height * scale) / 2;
    gdk_pixbuf_composite(picture.get(), screen.get(), 0, 0, width, height, offset_x, offset_y,
                         scale, scale, GDK_INTERP_BILINEAR, 255);
    return screen;
}

int shift_of(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int bits_of(unsigned long mask) {
    int bits = 0;
    for (; mask; mask >>= 1) bits += mask & 1;
    return bits;
}

// The pixbuf's pixels in the screen's own format (a TrueColor or DirectColor
// visual of 15 bits or more, which every current X server offers).
XImage* screen_image(Display* display, int screen, const GdkPixbuf* pixels) {
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if ((visual->c_class != TrueColor && visual->c_class != DirectColor) || depth < 15) {
        throw std::runtime_error("the X screen has no true-colour visual (depth " +
                                 std::to_string(depth) + ")");
    }
    const int width = gdk_pixbuf_get_width(pixels);
    const int height = gdk_pixbuf_get_height(pixels);
    XImage* image =
        XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image) throw std::runtime_error("cannot make an X image of the picture");
    image->data =
        static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height));
    if (!image->data) {
        XDestroyImage(image);
        throw std::runtime_error("not enough memory for the X image of the picture");
    }
    const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    int shifts[3], losses[3];
    for (int c = 0; c < 3; ++c) {
        shifts[c] = shift_of(masks[c]);
        losses[c] = 8 - std::min(8, bits_of(masks[c]));
    }
    const guchar* row = gdk_pixbuf_read_pixels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    for (int y = 0; y < height; ++y, row += stride) {
        const guchar* pixel = row;
        for (int x = 0; x < width; ++x, pixel += channels) {
            unsigned long value = 0;
            for (int c = 0; c < 3; ++c) {
                value |=
                    (static_cast<unsigned long>(pixel[c] >> losses[c]) << shifts[c]) & masks[c];
            }
            XPutPixel(image, x, y, value);
        }
    }
    return image;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The pixmap a root property names, or None.
Pixmap root_pixmap(Display* display, Window root, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, property, 0, 1, False, XA_PIXMAP, &type, &format, &count,
                           &after, &data) != Success) {
        return None;
    }
    std::unique_ptr<unsigned char, XFreer> owned(data);
    if (type != XA_PIXMAP || format != 32 || count != 1 || !data) return None;
    return *reinterpret_cast<Pixmap*>(data);
}

}  // namespace

void set_x11_root_wallpaper(const std::string& path, const std::string& display_name) {
    Connection display(display_name.empty() ? nullptr : display_name.c_str());
    if (!display.get()) {
        const char* name = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
        throw std::runtime_error(std::string("cannot open the X display \"") + (name ? name : "") +
                                 "\"");
    }
    Display* x = display.get();
    const int screen = DefaultScreen(x);
    const Window root = RootWindow(x, screen);
    const int width = DisplayWidth(x, screen);
    const int height = DisplayHeight(x, screen);

    const UniquePixbuf pixels = load_covering(path, width, height);
    const std::unique_ptr<XImage, int (*)(XImage*)> image(
        screen_image(x, screen, pixels.get()), [](XImage* i) { return XDestroyImage(i); });

    // The pixmap is made through a connection of its own, closed with
    // RetainPermanent: the server keeps the pixmap after that connection has
    // gone, until the next wallpaper frees it with XKillClient.
    Connection keeper(DisplayString(x));
    Display* k = keeper.get();
    if (!k) throw std::runtime_error("cannot open a second connection to the X display");
    const Pixmap pixmap = XCreatePixmap(k, RootWindow(k, screen), static_cast<unsigned>(width),
                                        static_cast<unsigned>(height),
                                        static_cast<unsigned>(DefaultDepth(k, screen)));
    GC gc = XCreateGC(k, pixmap, 0, nullptr);
    XPutImage(k, pixmap, gc, image.get(), 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(k, gc);
    if (const int error = keeper.error()) {
        throw std::runtime_error("the X server refused the wallpaper's pixmap (X error " +
                                 std::to_string(error) + ")");
    }
    XSetCloseDownMode(k, RetainPermanent);

    const Atom root_id = atom(x, "_XROOTPMAP_ID");
    const Atom esetroot_id = atom(x, "ESETROOT_PMAP_ID");
    XGrabServer(x);
    // The pixmap published before is freed only when both properties name
    // it: then a setter following the same rule left it, and its client is
    // one that closed with RetainPermanent, holding nothing else.
    const Pixmap old_root = root_pixmap(x, root, root_id);
    const Pixmap old_esetroot = root_pixmap(x, root, esetroot_id);
    if (old_root != None && old_root == old_esetroot) XKillClient(x, old_esetroot);
    XChangeProperty(x, root, root_id, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
    XChangeProperty(x, root, esetroot_id, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
    XSetWindowBackgroundPixmap(x, root, pixmap);
    XClearWindow(x, root);
    XUngrabServer(x);
    // A pixmap that was gone already makes XKillClient fail: no harm done.
    display.error();
    keeper.close();
}

}  // namespace wallpaper
