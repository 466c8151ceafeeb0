/*
 * Paints a picture onto the root window of an X screen and leaves the pixmap on the server after
 * the program has let go of it. The file is loaded and scaled to cover the screen, converted to
 * the server's pixel layout, and uploaded in strips to a pixmap made on a second connection. The
 * first connection then publishes that pixmap in three root properties, sets it as the background
 * and ends the client that kept the previous one. The upload must be complete before publishing,
 * since other programs may use the pixmap as soon as they see the property.
 */
#include "platform/x11_root_wallpaper.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wallpaper {
namespace {

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using UniquePixbuf = std::unique_ptr<GdkPixbuf, ObjectUnref>;

// The setter speaks to the X server through XCB connections of its own and
// checks each request's answer on that connection: nothing here touches
// Xlib's process-wide error handler, which the toolkit's thread swaps for its
// own error traps.
struct CFree {
    void operator()(void* data) const { std::free(data); }
};
// Replies and errors from XCB are malloc memory that the caller must free. A null reply is fine:
// unique_ptr does not call its deleter for null.
template <class T>
using Reply = std::unique_ptr<T, CFree>;

// Owns one connection, including one that failed to open. Copies are deleted because two owners
// would disconnect it twice; close() clears the pointer, so the destructor does nothing after an
// early close.
class XConnection {
public:
    explicit XConnection(const std::string& name)
        : connection_(xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number_)) {}
    ~XConnection() { close(); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // xcb_connect reports failure through the connection's error state rather than by returning
    // null; null here means that close() has run.
    bool ok() const { return connection_ && xcb_connection_has_error(connection_) == 0; }
    xcb_connection_t* get() const { return connection_; }
    int screen_number() const { return screen_number_; }
    void close() {
        if (connection_) xcb_disconnect(connection_);
        connection_ = nullptr;
    }

private:
    // Must stay declared before connection_: members are initialised in this order, and
    // xcb_connect writes the screen number while connection_ is being initialised. The other way
    // round, the 0 here would overwrite it.
    int screen_number_ = 0;
    xcb_connection_t* connection_;
};

[[noreturn]] void refused(const char* step, const xcb_generic_error_t& error) {
    throw std::runtime_error(std::string("X 服务器拒绝了") + step + "（X 错误 " +
                             std::to_string(error.error_code) + "）");
}

// Waits for the answer to a checked request; throws when it failed.
void check(xcb_connection_t* connection, xcb_void_cookie_t cookie, const char* step) {
    // xcb_request_check flushes the request if necessary and waits until the server has dealt with
    // it; null means success. It works only with cookies of the _checked calls.
    if (Reply<xcb_generic_error_t> error{xcb_request_check(connection, cookie)}) {
        refused(step, *error);
    }
}

// The result points into the setup data owned by the connection, so it must not be used after that
// connection is closed. The number counts from 0, as in the last part of a display name like
// ":0.1".
xcb_screen_t* screen_of(xcb_connection_t* connection, int number) {
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; screens.rem > 0; xcb_screen_next(&screens), ++i) {
        if (i == number) return screens.data;
    }
    throw std::runtime_error("X 显示没有第 " + std::to_string(number) + " 个屏幕");
}

// The screen gives only the id of its root visual; the colour masks are in the visual's own
// record, found by walking the visuals of each depth.
const xcb_visualtype_t* root_visual(const xcb_screen_t& screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == screen.root_visual) return visuals.data;
        }
    }
    throw std::runtime_error("X 屏幕的根窗口没有可用的视觉类型");
}

const xcb_format_t& pixmap_format(xcb_connection_t* connection, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return *formats.data;
    }
    throw std::runtime_error("X 服务器没有深度 " + std::to_string(depth) + " 的图像格式");
}

// Returns the atom for a name, creating it when it does not exist yet (the 0 is only_if_exists).
// An error from the server and a lost connection both leave the reply null, so the error is looked
// at first.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_generic_error_t* failure = nullptr;
    Reply<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        &failure)};
    Reply<xcb_generic_error_t> error{failure};
    if (error) refused("登记属性名", *error);
    if (!reply) throw std::runtime_error("与 X 服务器的连接断开了");
    return reply->atom;
}

// The pixmap a root property names, or XCB_NONE.
xcb_pixmap_t root_pixmap(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t property) {
    // Asks for one 32-bit unit of type PIXMAP. A property that is absent or of another type still
    // gets a reply, but with a different type or no value, so type, format and length are all
    // checked before the four bytes are read.
    Reply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, property, XCB_ATOM_PIXMAP, 0, 1),
        nullptr)};
    if (!reply || reply->type != XCB_ATOM_PIXMAP || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) != 4) {
        return XCB_NONE;
    }
    return *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(reply.get()));
}

UniquePixbuf load_covering(const std::string& path, int width, int height) {
    GError* error = nullptr;
    UniquePixbuf picture(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (!picture) {
        const std::string why = error ? error->message : "原因不明";
        if (error) g_error_free(error);
        throw std::runtime_error("读不出图片“" + path + "”：" + why);
    }
    // The rotation a camera wrote into the file.
    UniquePixbuf upright(gdk_pixbuf_apply_embedded_orientation(picture.get()));
    // Null means that no rotated copy could be made; the picture is then used as it was loaded.
    // Sizes are read after this step because a quarter turn swaps width and height.
    if (upright) picture = std::move(upright);

    const int source_width = gdk_pixbuf_get_width(picture.get());
    const int source_height = gdk_pixbuf_get_height(picture.get());
    // Cover the screen: the larger of the two scales, the overflow cut off
    // evenly on both sides.
    const double scale = std::max(static_cast<double>(width) / source_width,
                                  static_cast<double>(height) / source_height);
    UniquePixbuf screen(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    if (!screen) throw std::runtime_error("内存不足，放不下一张屏幕大小的图片");
    // Opaque black lies under the picture, so transparent parts blend into black instead of into
    // uninitialised memory.
    gdk_pixbuf_fill(screen.get(), 0x000000ff);
    // A 1000×1000 picture on a 1920×1080 screen has scales 1.92 and 1.08; 1.92 wins, giving
    // 1920×1920. The offsets are then 0 and (1080 - 1920) / 2 = -420, which cuts 420 rows from the
    // top and as many from the bottom. An offset is never positive beyond rounding.
    const double offset_x = (width - source_width * scale) / 2;
    const double offset_y = (height - source_height * scale) / 2;
    gdk_pixbuf_composite(picture.get(), screen.get(), 0, 0, width, height, offset_x, offset_y,
                         scale, scale, GDK_INTERP_BILINEAR, 255);
    return screen;
}

// The position of the lowest set bit, 5 for the mask 0x07E0. The test of `mask` itself ends the
// loop for an empty mask, which gives 0.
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

// The pixbuf's pixels in the screen's own format: a TrueColor or
// DirectColor visual of 15 bits or more (every current X server offers one),
// 16, 24 or 32 bits a pixel, rows padded as the server asks.
struct ServerImage {
    std::vector<std::uint8_t> bytes;
    std::size_t stride = 0;
};

ServerImage server_image(xcb_connection_t* connection, const xcb_screen_t& screen,
                         const GdkPixbuf* pixels) {
    const xcb_visualtype_t& visual = *root_visual(screen);
    const bool true_colour = visual._class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                             visual._class == XCB_VISUAL_CLASS_DIRECT_COLOR;
    if (!true_colour || screen.root_depth < 15) {
        throw std::runtime_error("X 屏幕没有真彩色的视觉类型（深度 " +
                                 std::to_string(screen.root_depth) + "）");
    }
    // Depth and storage size differ: a screen of depth 24 commonly stores 32 bits a pixel, so the
    // size is taken from the server's format list and not worked out from the depth.
    const xcb_format_t& format = pixmap_format(connection, screen.root_depth);
    const unsigned bytes_per_pixel = format.bits_per_pixel / 8u;
    if (format.bits_per_pixel % 8 != 0 || bytes_per_pixel < 2 || bytes_per_pixel > 4) {
        throw std::runtime_error("X 服务器的像素格式是每像素 " +
                                 std::to_string(format.bits_per_pixel) + " 位，本程序不支持");
    }
    const bool msb_first = xcb_get_setup(connection)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const int width = gdk_pixbuf_get_width(pixels);
    const int height = gdk_pixbuf_get_height(pixels);
    const std::size_t pad_bits = format.scanline_pad ? format.scanline_pad : 32;
    ServerImage image;
    // Rounds the row up to whole scanline units. With 1366 pixels of 24 bits and a pad of 32,
    // 32784 bits become 32800, so the stride is 4100 bytes for 4098 bytes of pixels.
    image.stride = (static_cast<std::size_t>(width) * format.bits_per_pixel + pad_bits - 1) /
                   pad_bits * pad_bits / 8;
    image.bytes.assign(image.stride * static_cast<std::size_t>(height), 0);

    const std::uint32_t masks[3] = {visual.red_mask, visual.green_mask, visual.blue_mask};
    int shifts[3], losses[3];
    for (int c = 0; c < 3; ++c) {
        // For a 5-6-5 visual (masks 0xF800, 0x07E0, 0x001F) the shifts are 11, 5, 0 and the losses
        // 3, 2, 3. The pixel (255, 128, 0) becomes 31 << 11 | 32 << 5 = 0xFC00.
        shifts[c] = shift_of(masks[c]);
        losses[c] = 8 - std::min(8, bits_of(masks[c]));
    }
    const guchar* row = gdk_pixbuf_read_pixels(pixels);
    const int pixbuf_stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    // Source and target rows advance by their own strides, because both may carry padding at the
    // end of a row.
    for (int y = 0; y < height; ++y, row += pixbuf_stride) {
        const guchar* pixel = row;
        std::uint8_t* out = image.bytes.data() + image.stride * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x, pixel += channels, out += bytes_per_pixel) {
            std::uint32_t value = 0;
            for (int c = 0; c < 3; ++c) {
                value |=
                    (static_cast<std::uint32_t>(pixel[c] >> losses[c]) << shifts[c]) & masks[c];
            }
            for (unsigned b = 0; b < bytes_per_pixel; ++b) {
                // Writes the value in the server's byte order, whatever the order of this machine:
                // for four bytes, the first one written takes shift 0 when the least significant
                // byte leads and shift 24 otherwise.
                const unsigned shift = 8 * (msb_first ? bytes_per_pixel - 1 - b : b);
                out[b] = static_cast<std::uint8_t>(value >> shift);
            }
        }
    }
    return image;
}

}  // namespace

void set_x11_root_wallpaper(const std::string& path, const std::string& display_name) {
    XConnection display(display_name);
    if (!display.ok()) {
        const char* name = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
        throw std::runtime_error(std::string("打不开 X 显示“") + (name ? name : "") + "”");
    }
    xcb_connection_t* x = display.get();
    const xcb_screen_t& screen = *screen_of(x, display.screen_number());
    const xcb_window_t root = screen.root;
    const int width = screen.width_in_pixels;
    const int height = screen.height_in_pixels;

    // Both steps come before anything is created on the server, so an unreadable file or an
    // unsupported screen leaves the old wallpaper in place.
    const UniquePixbuf pixels = load_covering(path, width, height);
    const ServerImage image = server_image(x, screen, pixels.get());

    // The pixmap is made through a connection of its own, closed with
    // RetainPermanent: the server keeps the pixmap after that connection has
    // gone, until the next wallpaper frees it with KillClient.
    XConnection keeper(display_name);
    if (!keeper.ok()) throw std::runtime_error("打不开到 X 显示的第二个连接");
    xcb_connection_t* k = keeper.get();
    // The id must come from the keeper: the server ties a resource to the client whose id range it
    // lies in, and that client has to own the pixmap for it to be retained.
    const xcb_pixmap_t pixmap = xcb_generate_id(k);
    check(k,
          xcb_create_pixmap_checked(k, screen.root_depth, pixmap, root,
                                    static_cast<std::uint16_t>(width),
                                    static_cast<std::uint16_t>(height)),
          "壁纸的像素图");
    const xcb_gcontext_t gc = xcb_generate_id(k);
    check(k, xcb_create_gc_checked(k, gc, pixmap, 0, nullptr), "壁纸的绘图上下文");
    // In strips that each fit in one request (BIG-REQUESTS when offered).
    const std::size_t max_request = std::size_t{xcb_get_maximum_request_length(k)} * 4;
    // With a limit of 262140 bytes and a stride of 7680, 262076 / 7680 gives 34 rows, so 1080 rows
    // go out as 31 full strips and a last one of 26. Using at least one row keeps the loop moving.
    const std::size_t rows =
        std::max<std::size_t>(1, (max_request - 64) / std::max<std::size_t>(1, image.stride));
    std::vector<xcb_void_cookie_t> strips;
    for (std::size_t top = 0; top < static_cast<std::size_t>(height); top += rows) {
        const std::size_t count = std::min(rows, static_cast<std::size_t>(height) - top);
        strips.push_back(xcb_put_image_checked(
            k, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(count), 0, static_cast<std::int16_t>(top), 0,
            screen.root_depth, static_cast<std::uint32_t>(count * image.stride),
            image.bytes.data() + top * image.stride));
    }
    // The answers are collected after all strips have been queued, which avoids a round trip for
    // each strip.
    for (const xcb_void_cookie_t strip : strips) check(k, strip, "壁纸的图像");
    xcb_free_gc(k, gc);
    // Until this succeeds, an exception closes the keeper in the default mode and the server frees
    // the pixmap with it. From here on the pixmap survives the connection.
    check(k, xcb_set_close_down_mode_checked(k, XCB_CLOSE_DOWN_RETAIN_PERMANENT),
          "保留壁纸的像素图");

    const xcb_atom_t root_id = atom(x, "_XROOTPMAP_ID");
    const xcb_atom_t esetroot_id = atom(x, "ESETROOT_PMAP_ID");
    // The pixmap this program published last, so that only its own kept
    // client is ever ended: a desktop program that publishes a pixmap of its
    // own is alive and holds more than that pixmap.
    const xcb_atom_t own_id = atom(x, "_WALLPAPER_SWITCHER_PMAP_ID");
    // No other client is served between reading the old properties and replacing them, so none can
    // publish a pixmap of its own in between and have it overwritten unseen.
    xcb_grab_server(x);
    const xcb_pixmap_t old_root = root_pixmap(x, root, root_id);
    const xcb_pixmap_t old_esetroot = root_pixmap(x, root, esetroot_id);
    const xcb_pixmap_t old_own = root_pixmap(x, root, own_id);
    std::optional<xcb_void_cookie_t> kill;
    // All three must agree. If another program has since changed either shared property, the old
    // pixmap is left alone, because the id in our own property may no longer be the one on show.
    if (old_root != XCB_NONE && old_root == old_esetroot && old_root == old_own) {
        kill = xcb_kill_client_checked(x, old_root);
    }
    std::vector<xcb_void_cookie_t> steps;
    for (const xcb_atom_t property : {root_id, esetroot_id, own_id}) {
        steps.push_back(xcb_change_property_checked(x, XCB_PROP_MODE_REPLACE, root, property,
                                                    XCB_ATOM_PIXMAP, 32, 1, &pixmap));
    }
    const std::uint32_t background[] = {pixmap};
    steps.push_back(xcb_change_window_attributes_checked(x, root, XCB_CW_BACK_PIXMAP, background));
    // Changing the background attribute does not repaint the window; clearing it does. A width and
    // height of 0 mean everything up to the window's edges.
    steps.push_back(xcb_clear_area_checked(x, 0, root, 0, 0, 0, 0));
    // The grab is given back before any error is checked, so a throw below cannot skip the ungrab.
    // The requests above are still carried out in the order they were queued.
    xcb_ungrab_server(x);
    // A pixmap that was gone already makes KillClient fail: no harm done.
    if (kill) std::free(xcb_request_check(x, *kill));
    for (const xcb_void_cookie_t step : steps) check(x, step, "设置根窗口的背景");
    keeper.close();
}

}  // namespace wallpaper
