/*
 * Passes a picture's origin to the desktop: a file goes to the file manager over D-Bus, a web link
 * to the browser. is_web_link guards the browser path in show_picture_origin; open_web_page itself
 * does not repeat the test. Folder and D-Bus requests finish in callbacks, which own a heap copy
 * of the path because the caller's string may be gone by then. When the file manager request
 * fails, the containing folder is opened instead, and say_failure reports what still goes wrong.
 */
#include "linux/picture_origin.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace wallpaper {
namespace {

constexpr const char* origin_title = "图片出处";

using ErrorPointer = std::unique_ptr<GError, decltype(&g_error_free)>;
using TextPointer = std::unique_ptr<gchar, decltype(&g_free)>;

// A null `error` leaves out the reason part of the message.
void say_failure(const std::string& what, const GError* error) {
    std::string text = what;
    if (error) text += "\n\n原因：" + std::string(error->message);
    // The text goes through "%s", so a percent sign in a path or link is not read as a format.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), origin_title);
    // The box is shown without waiting for an answer, so its response has to destroy it.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
}

// A folder in the desktop's default file manager.
void open_folder_itself(const std::string& folder) {
    GError* failure = nullptr;
    const TextPointer uri(g_filename_to_uri(folder.c_str(), nullptr, &failure), g_free);
    if (!uri) {
        const ErrorPointer owned(failure, g_error_free);
        say_failure("无法打开文件夹 " + folder, failure);
        return;
    }
    struct Pending {
        std::string folder;
    };
    g_app_info_launch_default_for_uri_async(
        uri.get(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* failure = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &failure)) {
                const ErrorPointer owned(failure, g_error_free);
                say_failure("无法打开文件夹 " + pending->folder, failure);
            }
        },
        new Pending{folder});
}

// The folder a file is in.
void open_folder(const std::string& file) {
    const TextPointer folder(g_path_get_dirname(file.c_str()), g_free);
    open_folder_itself(folder.get());
}

// FileManager1's ShowItems opens the folder with the file selected (Nautilus,
// Nemo, Caja, Dolphin, Thunar answer it).
void show_in_file_manager(const std::string& file) {
    GError* failure = nullptr;
    const TextPointer uri(g_filename_to_uri(file.c_str(), nullptr, &failure), g_free);
    GApplication* application = g_application_get_default();
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    // `failure` is set only when the URI conversion failed. It is dropped here, since opening the
    // folder reports its own errors.
    if (!uri || !bus) {
        if (failure) g_error_free(failure);
        open_folder(file);
        return;
    }
    // The "^as" format needs the closing nullptr to find the end of the array. The variant copies
    // the strings, so `uri` may be freed on return.
    const gchar* uris[] = {uri.get(), nullptr};
    // The timeout is in milliseconds: ten seconds without a reply counts as a failure and leads to
    // open_folder.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::string> file(static_cast<std::string*>(data));
            GError* failure = nullptr;
            GVariant* answer =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            if (answer) {
                g_variant_unref(answer);
                return;
            }
            g_error_free(failure);
            open_folder(*file);
        },
        new std::string(file));
}

}  // namespace

void open_web_page(GtkWindow* parent, const std::string& link) {
    GError* failure = nullptr;
    // The browser gets the address as one argument of its desktop entry's
    // command line, not through a shell.
    if (!gtk_show_uri_on_window(parent, link.c_str(), GDK_CURRENT_TIME, &failure)) {
        const ErrorPointer owned(failure, g_error_free);
        say_failure("无法在浏览器中打开 " + link, failure);
    }
}

void show_folder(const std::string& folder) { open_folder_itself(folder); }

bool is_web_link(std::string_view link) {
    // GLib takes blanks inside a host; no address the browser should get has any.
    for (const char c : link) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // would be refused as blanks.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    const std::string text(link);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const std::string scheme = g_uri_get_scheme(uri);
    // `host` points into `uri`, so it must be tested before the unref below.
    const gchar* host = g_uri_get_host(uri);
    const bool web = (g_ascii_strcasecmp(scheme.c_str(), "http") == 0 ||
                      g_ascii_strcasecmp(scheme.c_str(), "https") == 0) &&
                     host && *host;
    g_uri_unref(uri);
    return web;
}

void show_picture_origin(GtkWindow* parent, const PictureOrigin& origin) {
    if (origin.link.empty()) return;
    // Files are sorted out first: a path has no http scheme and would be refused below.
    if (origin.is_file) {
        show_in_file_manager(origin.link);
    } else if (is_web_link(origin.link)) {
        open_web_page(parent, origin.link);
    } else {
        say_failure("这张图片的出处不是网页地址，不能打开：" + origin.link, nullptr);
    }
}

}  // namespace wallpaper
