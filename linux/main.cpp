#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "linux/control_window.h"
#include "linux/picture_folder.h"
#include "linux/settings_file.h"
#include "linux/sources_dialog.h"
#include "linux/window_look.h"
#include "platform/file_steps.h"
#include "platform/system_info.h"
#include "platform/wallpaper.h"
#include "switcher/wallpaper_switcher.h"

namespace {

// One copy per session: GTK asks the session bus, and a second start hands
// over to the running copy, which shows its window.
constexpr const char* application_id = "com.vemrak.WallpaperSwitcher";

struct Program {
    // Joined last: its checks may still report to a dialog that is gone.
    wallpaper::CheckThreads checks;
    GtkApplication* application = nullptr;
    // What every switcher of this process is made with.
    wallpaper::SwitcherSettings settings;
    std::optional<wallpaper::WallpaperSwitcher> switcher;
    // Which switcher is in force, and which one's thread ended last.
    int generation = 0;
    std::atomic<int> ended_generation{0};
    bool switching_ended = false;
    std::unique_ptr<wallpaper::ControlWindow> window;
    std::optional<GdkPoint> window_corner;
    std::unique_ptr<wallpaper::SourcesDialog> sources_dialog;
    // Started with --sources: the dialog opens with the window.
    bool open_sources_at_start = false;
    int notices_open = 0;
    bool held = false;
    int exit_code = 0;
};

void show_message(GtkMessageType type, const char* title, const std::string& text) {
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

void show_error(const std::string& text) {
    // Also on the terminal or in the journal, for a start without a screen.
    std::fprintf(stderr, "%s\n", text.c_str());
    show_message(GTK_MESSAGE_ERROR, wallpaper::error_title, text);
}

std::string folder_error_text(const std::string& folder, const std::string& reason) {
    std::string text = "无法创建保存图片的文件夹 " + folder;
    if (!reason.empty()) text += "\n\n原因：" + reason;
    return text;
}

// The desktop's answer, said on standard error when it changes: the switching
// goes on either way, as on Windows.
void set_wallpaper_and_say(const std::string& file) {
    static std::mutex said_mutex;
    static std::string said;
    try {
        wallpaper::set_desktop_wallpaper(file);
        const std::lock_guard lock(said_mutex);
        said.clear();
    } catch (const std::exception& error) {
        const std::lock_guard lock(said_mutex);
        if (said != error.what()) std::fprintf(stderr, "%s\n", error.what());
        said = error.what();
        throw;
    }
}

// The settings file's hosts and sources over the built-in ones; what it
// holds that cannot be used is said at once, in one box.
wallpaper::FileSettings file_settings() {
    const wallpaper::FileSettings settings =
        wallpaper::read_settings(wallpaper::host_settings_file(), wallpaper::built_in_hosts());
    std::string said;
    for (const std::string& problem : settings.problems()) {
        said += (said.empty() ? "" : "\n\n") + problem;
    }
    if (!said.empty()) show_error(said);
    return settings;
}

// From the next fetch on, also for a switcher made again later.
void put_in_force(Program& program, const wallpaper::FileSettings& settings) {
    program.settings.url_list = wallpaper::make_category_table(settings.hosts.hosts);
    program.settings.sources = settings.sources.sources;
    if (program.switcher) {
        program.switcher->set_url_list(program.settings.url_list);
        program.switcher->set_sources(program.settings.sources);
    }
}

bool window_open(const Program& program) { return program.window && program.window->window(); }

// The process lives while the window is open, a notice is shown or the
// switching runs.
void quit_when_done(Program& program) {
    if (!program.held || program.notices_open > 0 || window_open(program)) return;
    if (program.sources_dialog) return;
    if (!program.switching_ended) return;
    program.held = false;
    g_application_release(G_APPLICATION(program.application));
}

void on_window_closed(Program& program) {
    // The window may have been made again since.
    if (!program.window || window_open(program)) return;
    program.window_corner = program.window->corner();
    program.window.reset();
    // Said once the control window is gone while pictures may keep changing.
    ++program.notices_open;
    show_message(GTK_MESSAGE_INFO, wallpaper::notice_title, wallpaper::notice_text);
    --program.notices_open;
    quit_when_done(program);
}

void open_sources_dialog(Program& program) {
    if (program.sources_dialog && program.sources_dialog->window()) {
        gtk_window_present(program.sources_dialog->window());
        return;
    }
    wallpaper::SourcesDialog::Hooks hooks;
    hooks.saved = [&program](const wallpaper::FileSettings& saved) {
        put_in_force(program, saved);
    };
    hooks.closed = [&program] {
        // After this handler: the dialog is being destroyed right now.
        g_idle_add(
            [](gpointer data) {
                Program& closed = *static_cast<Program*>(data);
                if (closed.sources_dialog && !closed.sources_dialog->window()) {
                    closed.sources_dialog.reset();
                }
                quit_when_done(closed);
                return gboolean{G_SOURCE_REMOVE};
            },
            &program);
    };
    // The check's own limits, with the user's CA as the switching has it.
    wallpaper::HttpLimits limits = wallpaper::check_limits();
    limits.extra_ca_file = program.settings.limits.extra_ca_file;
    program.sources_dialog = std::make_unique<wallpaper::SourcesDialog>(
        window_open(program) ? program.window->window() : nullptr, wallpaper::host_settings_file(),
        program.settings.source_context, std::move(limits), program.checks, std::move(hooks));
}

void open_window(Program& program) {
    program.window.reset();
    program.window = std::make_unique<wallpaper::ControlWindow>(
        program.application, *program.switcher, program.window_corner,
        [&program] {
            // After this handler: the window is being destroyed right now.
            g_idle_add(
                [](gpointer data) {
                    on_window_closed(*static_cast<Program*>(data));
                    return gboolean{G_SOURCE_REMOVE};
                },
                &program);
        },
        [&program] { open_sources_dialog(program); });
}

// Makes the switcher, shows its window and starts the switching; false when
// the picture folder cannot be made.
bool start_switching(Program& program) {
    const std::string folder = program.settings.path;
    try {
        program.switcher.emplace(program.settings);
    } catch (const wallpaper::FileError& error) {
        show_error(folder_error_text(folder, error.reason()));
        return false;
    } catch (const std::exception& error) {
        show_error(folder_error_text(folder, error.what()));
        return false;
    }
    if (!program.held) {
        program.held = true;
        g_application_hold(G_APPLICATION(program.application));
    }
    open_window(program);
    const int generation = ++program.generation;
    program.switching_ended = false;
    program.switcher->start([&program, generation] {
        // On the switching thread; the rest happens on GTK's. The atomic, not
        // GLib's queue, is what orders the two for ThreadSanitizer.
        program.ended_generation.store(generation);
        g_idle_add(
            [](gpointer data) {
                Program& ended = *static_cast<Program*>(data);
                if (ended.ended_generation.load() == ended.generation) {
                    ended.switching_ended = true;
                    quit_when_done(ended);
                }
                return gboolean{G_SOURCE_REMOVE};
            },
            &program);
    });
    return true;
}

void on_activate(GApplication*, gpointer data) {
    Program& program = *static_cast<Program*>(data);
    if (program.switcher) {
        // A later start: it hands over to this copy.
        if (window_open(program)) {
            gtk_window_present(program.window->window());
            return;
        }
        if (program.switcher->switching() || program.notices_open > 0) {
            // Made again where it was, with the switcher's state in force.
            open_window(program);
            return;
        }
        // Stopped, with the window closed: this copy only waits out its last
        // interval. The new start takes over at once, as a fresh start: the
        // picture that waited is dropped, and the image file stays whole.
        program.switcher->quit();
        program.switcher->join();
        program.switcher.reset();
        program.window_corner.reset();
    } else {
        put_in_force(program, file_settings());
        program.settings.path = wallpaper::picture_folder();
        try {
            program.settings.source_context.cache_folder = wallpaper::user_cache_folder();
        } catch (const std::exception& error) {
            // Only the public sources keep files there; they say so when they
            // need it.
            std::fprintf(stderr, "%s\n", error.what());
        }
        program.settings.source_context.screen_size = wallpaper::primary_screen_size;
        program.settings.picture_applied = [&program] {
            // On the thread that applied it; the label is GTK's.
            g_idle_add(
                [](gpointer data) {
                    Program& applied = *static_cast<Program*>(data);
                    if (window_open(applied)) applied.window->show_origin();
                    return gboolean{G_SOURCE_REMOVE};
                },
                &program);
        };
        program.settings.set_wallpaper = set_wallpaper_and_say;
        // A picture service with a certificate from the user's own CA.
        if (const char* ca = g_getenv("WALLPAPER_SWITCHER_EXTRA_CA")) {
            program.settings.limits.extra_ca_file = ca;
        }
    }
    if (!start_switching(program)) {
        program.exit_code = 1;
        if (program.held) {
            program.held = false;
            g_application_release(G_APPLICATION(program.application));
        }
        return;
    }
    if (program.open_sources_at_start) {
        program.open_sources_at_start = false;
        open_sources_dialog(program);
    }
}

// "wallpaper-switcher --sources" (the desktop entry's action), handed over to
// the running copy.
void on_sources_action(GSimpleAction*, GVariant*, gpointer data) {
    Program& program = *static_cast<Program*>(data);
    if (!program.switcher) {
        program.open_sources_at_start = true;
        on_activate(G_APPLICATION(program.application), &program);
        return;
    }
    open_sources_dialog(program);
}

gint on_local_options(GApplication* application, GVariantDict* options, gpointer data) {
    Program& program = *static_cast<Program*>(data);
    if (!g_variant_dict_contains(options, "sources")) return -1;
    GError* failure = nullptr;
    if (!g_application_register(application, nullptr, &failure)) {
        std::fprintf(stderr, "%s\n", failure->message);
        g_error_free(failure);
        return 1;
    }
    if (!g_application_get_is_remote(application)) {
        program.open_sources_at_start = true;
        return -1;
    }
    g_action_group_activate_action(G_ACTION_GROUP(application), "sources", nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The switching thread draws the X root window through connections of
    // its own while GTK runs here.
    XInitThreads();
    // The name desktops match with the desktop entry (Wayland's app_id, X11's
    // WM_CLASS), so the task list shows its icon and name.
    g_set_prgname(application_id);
    Program program;
    program.application = gtk_application_new(application_id, G_APPLICATION_FLAGS_NONE);
    g_signal_connect(program.application, "activate", G_CALLBACK(on_activate), &program);
    g_application_add_main_option(G_APPLICATION(program.application), "sources", 0,
                                  G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, "打开“图片来源”设置",
                                  nullptr);
    g_signal_connect(program.application, "handle-local-options", G_CALLBACK(on_local_options),
                     &program);
    GSimpleAction* sources = g_simple_action_new("sources", nullptr);
    g_signal_connect(sources, "activate", G_CALLBACK(on_sources_action), &program);
    g_action_map_add_action(G_ACTION_MAP(program.application), G_ACTION(sources));
    g_object_unref(sources);
    // The installed icon (packaging/linux), for the frame and the task list.
    gtk_window_set_default_icon_name(application_id);
    const int status = g_application_run(G_APPLICATION(program.application), argc, argv);
    program.sources_dialog.reset();
    program.window.reset();
    g_object_unref(program.application);
    // Before the switcher's destructor, which would end the switching.
    if (program.switcher) program.switcher->join();
    // Reports of checks that ended after the loop: handed to no dialog, freed.
    program.checks.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return status != 0 ? status : program.exit_code;
}
