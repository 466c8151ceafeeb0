#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "linux/control_window.h"
#include "linux/history_window.h"
#include "linux/kept_choices.h"
#include "linux/picture_folder.h"
#include "linux/settings_file.h"
#include "linux/sources_dialog.h"
#include "linux/window_look.h"
#include "platform/desktop_wallpaper_linux.h"
#include "platform/file_steps.h"
#include "platform/system_info.h"
#include "platform/traffic_state.h"
#include "platform/wallpaper.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace {

// One copy per session: GTK asks the session bus, and a second start hands
// over to the running copy, which shows its window.
constexpr const char* application_id = "com.vemrak.WallpaperSwitcher";
// The pictures the user said "不要这张" to, in the settings folder.
constexpr const char* refused_file_name = "refused-pictures.json";

struct HandedAction;

struct Program {
    // Joined last: its checks may still report to a dialog that is gone.
    wallpaper::CheckThreads checks;
    GtkApplication* application = nullptr;
    // The category and interval kept for the next start; outlives every
    // switcher, which hands it their choices.
    std::optional<wallpaper::ChoiceKeeper> keeper;
    // What every switcher of this process is made with.
    wallpaper::SwitcherSettings settings;
    std::unique_ptr<wallpaper::WallpaperSwitcher> switcher;
    // Ends a stopped switcher after a hand-over, off GTK's thread; the new
    // switcher's thread starts once it is done.
    std::thread retiring;
    bool switcher_started = false;
    // The desktop's failures in a row, and whether the user has been told
    // that the wallpaper cannot be set here (once per run).
    std::atomic<int> setter_failures{0};
    std::atomic<bool> desktop_told{false};
    // Which switcher is in force, and which one's thread ended last.
    int generation = 0;
    std::atomic<int> ended_generation{0};
    bool switching_ended = false;
    std::unique_ptr<wallpaper::ControlWindow> window;
    std::optional<GdkPoint> window_corner;
    std::unique_ptr<wallpaper::SourcesDialog> sources_dialog;
    // "最近的壁纸…", over the switcher in force.
    std::unique_ptr<wallpaper::HistoryWindow> history_window;
    // A switch handed to this start (--sources): carried out once the
    // window is up.
    const HandedAction* action_at_start = nullptr;
    // The first start is under way (its boxes wait in loops of their own): a
    // second start only brings what exists to the front.
    bool starting = false;
    // Ended by --quit: nothing new starts.
    bool quitting = false;
    int notices_open = 0;
    bool held = false;
    int exit_code = 0;
};

// The box whose loop show_message runs now; a second start brings it to the
// front, and --quit closes it.
GtkDialog* waiting_box = nullptr;

void show_message(GtkMessageType type, const char* title, const std::string& text) {
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title);
    GtkDialog* const outer = std::exchange(waiting_box, GTK_DIALOG(box));
    gtk_dialog_run(GTK_DIALOG(box));
    waiting_box = outer;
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
    program.settings.metered_downloads = settings.metered_downloads;
    if (program.switcher) {
        program.switcher->set_url_list(program.settings.url_list);
        program.switcher->set_sources(program.settings.sources);
        program.switcher->set_metered_downloads(settings.metered_downloads);
    }
}

bool window_open(const Program& program) { return program.window && program.window->window(); }

// The process lives while the window is open, a notice is shown or the
// switching runs.
void quit_when_done(Program& program) {
    if (!program.held || program.notices_open > 0 || window_open(program)) return;
    if (program.sources_dialog || program.history_window) return;
    if (!program.switching_ended) return;
    program.held = false;
    g_application_release(G_APPLICATION(program.application));
}

// Said once a run when the wallpaper cannot be set on this desktop: which
// desktop was found, which ones the program supports, and that the pictures
// are still saved. Shown on GTK's thread and closed by the user; nothing
// waits for it.
std::string unsupported_desktop_text(const wallpaper::DesktopSetterError& error,
                                     const std::string& folder) {
    const std::string desktop =
        error.desktop().empty() ? "（会话没有给出桌面的名称）" : "“" + error.desktop() + "”";
    std::string text = error.none_applies()
                           ? "本程序不会设置这个桌面的壁纸。\n\n找到的桌面：" + desktop
                           : "连续三次没能设置桌面壁纸。\n\n找到的桌面：" + desktop +
                                 "\n\n最后一次的情况：" + error.what();
    text += std::string("\n\n本程序支持的桌面：") + wallpaper::supported_desktops + "。";
    text += "\n\n图片仍然会下载，保存在图片文件夹 " + folder + " 里（文件 img.jpg）；";
    text += "出错后下载会放慢，最慢每分钟一张。可以在桌面自己的设置里把这个文件设为壁纸。";
    return text;
}

struct DesktopNotice {
    Program* program;
    std::string text;
};

void show_desktop_notice(Program& program, std::string text) {
    auto* notice = new DesktopNotice{&program, std::move(text)};
    g_idle_add(
        [](gpointer data) {
            const std::unique_ptr<DesktopNotice> notice(static_cast<DesktopNotice*>(data));
            Program& shown = *notice->program;
            GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING,
                                                    GTK_BUTTONS_OK, "%s", notice->text.c_str());
            gtk_window_set_title(GTK_WINDOW(box), wallpaper::error_title);
            g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            ++shown.notices_open;
            g_signal_connect_swapped(box, "destroy", G_CALLBACK(+[](gpointer closed) {
                                         Program& program = *static_cast<Program*>(closed);
                                         --program.notices_open;
                                         quit_when_done(program);
                                     }),
                                     &shown);
            gtk_widget_show_all(box);
            return gboolean{G_SOURCE_REMOVE};
        },
        notice);
}

// The desktop's setting, with the user told once when it cannot be made:
// at once when no way applies to this desktop, else after three failures in
// a row. The failure still fails the cycle, which then pauses as after any
// failure.
void set_wallpaper_or_tell(Program& program, const std::string& file) {
    try {
        set_wallpaper_and_say(file);
        program.setter_failures = 0;
    } catch (const wallpaper::DesktopSetterError& error) {
        const int failures = ++program.setter_failures;
        if ((error.none_applies() || failures >= 3) && !program.desktop_told.exchange(true)) {
            show_desktop_notice(program, unsupported_desktop_text(error, program.settings.path));
        }
        throw;
    }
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

void open_history_window(Program& program) {
    if (!program.switcher) return;
    if (program.history_window && program.history_window->window()) {
        gtk_window_present(program.history_window->window());
        return;
    }
    program.history_window = std::make_unique<wallpaper::HistoryWindow>(
        window_open(program) ? program.window->window() : nullptr, *program.switcher, [&program] {
            // After this handler: the window is being destroyed right now.
            g_idle_add(
                [](gpointer data) {
                    Program& closed = *static_cast<Program*>(data);
                    if (closed.history_window && !closed.history_window->window()) {
                        closed.history_window.reset();
                    }
                    quit_when_done(closed);
                    return gboolean{G_SOURCE_REMOVE};
                },
                &program);
        });
}

void quit_program(Program& program);

void open_window(Program& program) {
    program.window.reset();
    wallpaper::ControlWindow::MenuHooks hooks;
    hooks.open_sources = [&program] { open_sources_dialog(program); };
    hooks.open_history = [&program] { open_history_window(program); };
    hooks.quit = [&program] { quit_program(program); };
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
        std::move(hooks));
}

// Starts the switcher's thread; after a hand-over, once the switcher before
// it has ended.
void start_switcher_thread(Program& program) {
    if (!program.switcher || program.switcher_started || program.retiring.joinable()) return;
    program.switcher_started = true;
    const int generation = program.generation;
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
}

// Hands the stopped switcher to a thread of its own, which ends it: its
// fetch is cancelled, and a save or a desktop command under way (up to
// several seconds on some desktops) finishes there, not on GTK's thread.
void retire_switcher(Program& program) {
    // It shows the stopped switcher's history.
    program.history_window.reset();
    std::unique_ptr<wallpaper::WallpaperSwitcher> stopped = std::move(program.switcher);
    if (!program.switcher_started) {
        // Never started (the one before it is still being ended): nothing
        // of it runs.
        stopped.reset();
        return;
    }
    program.retiring = std::thread([&program, stopped = std::move(stopped)]() mutable {
        stopped->quit();
        stopped.reset();  // joins its thread
        g_idle_add(
            [](gpointer data) {
                Program& retired = *static_cast<Program*>(data);
                // Already joined when the program has ended meanwhile.
                if (retired.retiring.joinable()) retired.retiring.join();
                start_switcher_thread(retired);
                return gboolean{G_SOURCE_REMOVE};
            },
            &program);
    });
}

// Makes the switcher, shows its window and starts the switching; false when
// the picture folder cannot be made.
bool start_switching(Program& program) {
    const std::string folder = program.settings.path;
    try {
        program.switcher = std::make_unique<wallpaper::WallpaperSwitcher>(program.settings);
        program.switcher_started = false;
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
    ++program.generation;
    program.switching_ended = false;
    start_switcher_thread(program);
    return true;
}

// The next switcher starts where the user left the last one.
void take_kept_choices(Program& program, const wallpaper::KeptChoices& kept) {
    program.settings.first_category = kept.category.value_or(wallpaper::startup_category);
    program.settings.first_interval_text =
        kept.interval_text.value_or(wallpaper::initial_interval_text);
}

// A switch of the command line that a second start hands to the running
// copy, as an action of the application: "wallpaper-switcher --sources"
// (the desktop entry's action) opens the dialog there.
struct HandedAction {
    const char* name;  // of the switch and of the action
    const char* description;
    // What the running copy does.
    void (*run)(Program& program);
    // With no copy running: true to start one and then run it; false to
    // say so and end.
    bool starts;
    const char* alone_text;
};

void start_program(Program& program);

// Starts the switching; when it cannot, the process ends with code 1.
void start_or_give_up(Program& program) {
    if (start_switching(program)) return;
    program.exit_code = 1;
    if (program.held) {
        program.held = false;
        g_application_release(G_APPLICATION(program.application));
    }
}

void open_sources(Program& program) { open_sources_dialog(program); }

void on_activate(GApplication*, gpointer data);

// The control window's own items: on its window, brought back first as a
// second start brings it back.
template <void (wallpaper::ControlWindow::*item)()>
void on_control_window(Program& program) {
    if (!window_open(program)) on_activate(G_APPLICATION(program.application), &program);
    if (window_open(program)) (program.window.get()->*item)();
}

// Ends the running copy: the choices are kept (the keeper writes what waits
// as it ends), a fetch in progress is dropped and the process ends.
void quit_program(Program& program) {
    program.quitting = true;
    // A box waiting in a loop of its own (a start-up problem, the closing
    // notice) is closed first; the code after it sees `quitting`.
    if (waiting_box) gtk_dialog_response(waiting_box, GTK_RESPONSE_CLOSE);
    if (program.switcher) program.switcher->quit();
    // Ends the loop whatever holds it; nothing is released after it.
    program.held = false;
    g_application_quit(G_APPLICATION(program.application));
}

const HandedAction handed_actions[] = {
    {"previous", "换回上一张壁纸（再用一次就再往前一张）",
     on_control_window<&wallpaper::ControlWindow::previous>, true, nullptr},
    {"keep", "把桌面上的这张图片收藏到“收藏”文件夹",
     on_control_window<&wallpaper::ControlWindow::keep>, true, nullptr},
    {"refuse", "不要桌面上的这张图片：以后不再出现，马上换下一张",
     on_control_window<&wallpaper::ControlWindow::refuse>, true, nullptr},
    {"history", "打开“最近的壁纸”", open_history_window, true, nullptr},
    {"sources", "打开“图片来源”设置", open_sources, true, nullptr},
    {"quit", "退出正在运行的壁纸切换（保留所选的类别和频率）", quit_program, false,
     "壁纸切换没有在运行。"},
};

const HandedAction* handed_action(std::string_view name) {
    for (const HandedAction& action : handed_actions) {
        if (name == action.name) return &action;
    }
    return nullptr;
}

void on_activate(GApplication*, gpointer data) {
    Program& program = *static_cast<Program*>(data);
    if (program.quitting) return;
    if (program.starting) {
        // The first start waits on a box: it goes on once the box is closed.
        if (waiting_box) gtk_window_present(GTK_WINDOW(waiting_box));
        return;
    }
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
        // interval. The new start takes over at once, as a fresh start with
        // the choices kept: the window shows now, the picture that waited is
        // dropped, and the new switching begins once the old has ended. The
        // image file stays whole.
        retire_switcher(program);
        program.window_corner.reset();
        take_kept_choices(program, program.keeper->latest());
        // Its folder error waits in a loop of its own, too.
        program.starting = true;
        start_or_give_up(program);
        program.starting = false;
        return;
    }
    program.starting = true;
    start_program(program);
    program.starting = false;
    if (program.quitting || !program.switcher) return;
    if (const HandedAction* action = std::exchange(program.action_at_start, nullptr)) {
        action->run(program);
    }
}

// The first start: the settings, then the switcher and its window. Its boxes
// run loops of their own, in which a second start or --quit may come.
void start_program(Program& program) {
    const wallpaper::FileSettings settings = file_settings();
    put_in_force(program, settings);
    if (program.quitting) return;
    // The folder "图片保存到" names, else the usual one.
    program.settings.path = settings.picture_folder.value_or(wallpaper::picture_folder());
    try {
        program.settings.source_context.cache_folder = wallpaper::user_cache_folder();
    } catch (const std::exception& error) {
        // Only the public sources keep files there; they say so when they
        // need it.
        std::fprintf(stderr, "%s\n", error.what());
    }
    program.settings.source_context.screen_size = wallpaper::primary_screen_size;
    // A metered connection holds back the cycles' downloads unless allowed.
    program.settings.traffic_state = wallpaper::system_traffic_state;
    // The pictures shown, beside the cache's; the refused ones beside the
    // settings; the favourites in the picture folder (the switcher's own
    // choice).
    if (!program.settings.source_context.cache_folder.empty()) {
        program.settings.history = std::make_shared<wallpaper::WallpaperHistory>(
            program.settings.source_context.cache_folder + "/" + wallpaper::history_folder_name);
    }
    program.settings.refused = std::make_shared<wallpaper::RefusedPictures>(
        std::string(g_get_user_config_dir()) + "/wallpaper-switcher/" + refused_file_name);
    program.settings.picture_applied = [&program] {
        // On the thread that applied it; the label is GTK's.
        g_idle_add(
            [](gpointer data) {
                Program& applied = *static_cast<Program*>(data);
                if (window_open(applied)) applied.window->show_origin();
                if (applied.history_window) applied.history_window->refresh();
                return gboolean{G_SOURCE_REMOVE};
            },
            &program);
    };
    program.settings.trouble_changed = program.settings.picture_applied;
    program.settings.set_wallpaper = [&program](const std::string& file) {
        set_wallpaper_or_tell(program, file);
    };
    const std::string settings_file = wallpaper::host_settings_file();
    const wallpaper::KeptChoices kept = wallpaper::read_choices(settings_file);
    program.keeper.emplace(settings_file, kept);
    take_kept_choices(program, kept);
    program.settings.category_chosen = [&program](int number) {
        program.keeper->keep_category(number);
    };
    program.settings.interval_taken = [&program](const std::string& text) {
        program.keeper->keep_interval(text);
    };
    // A picture service with a certificate from the user's own CA.
    if (const char* ca = g_getenv("WALLPAPER_SWITCHER_EXTRA_CA")) {
        program.settings.limits.extra_ca_file = ca;
    }
    start_or_give_up(program);
}

// A switch handed over by a second start, or this start's own.
void on_handed_action(GSimpleAction* simple, GVariant*, gpointer data) {
    Program& program = *static_cast<Program*>(data);
    const HandedAction* action = handed_action(g_action_get_name(G_ACTION(simple)));
    if (!action) return;
    if (!program.switcher && action->starts) {
        program.action_at_start = action;
        on_activate(G_APPLICATION(program.application), &program);
        return;
    }
    action->run(program);
}

gint on_local_options(GApplication* application, GVariantDict* options, gpointer data) {
    Program& program = *static_cast<Program*>(data);
    const HandedAction* asked = nullptr;
    for (const HandedAction& action : handed_actions) {
        if (g_variant_dict_contains(options, action.name)) asked = &action;
    }
    if (!asked) return -1;
    GError* failure = nullptr;
    if (!g_application_register(application, nullptr, &failure)) {
        std::fprintf(stderr, "%s\n", failure->message);
        g_error_free(failure);
        return 1;
    }
    if (g_application_get_is_remote(application)) {
        g_action_group_activate_action(G_ACTION_GROUP(application), asked->name, nullptr);
        return 0;
    }
    if (!asked->starts) {
        std::fprintf(stderr, "%s\n", asked->alone_text);
        return 0;
    }
    program.action_at_start = asked;
    return -1;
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
    for (const HandedAction& handed : handed_actions) {
        g_application_add_main_option(G_APPLICATION(program.application), handed.name, 0,
                                      G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, handed.description,
                                      nullptr);
        GSimpleAction* action = g_simple_action_new(handed.name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_handed_action), &program);
        g_action_map_add_action(G_ACTION_MAP(program.application), G_ACTION(action));
        g_object_unref(action);
    }
    g_signal_connect(program.application, "handle-local-options", G_CALLBACK(on_local_options),
                     &program);
    // The installed icon (packaging/linux), for the frame and the task list.
    gtk_window_set_default_icon_name(application_id);
    const int status = g_application_run(G_APPLICATION(program.application), argc, argv);
    program.history_window.reset();
    program.sources_dialog.reset();
    program.window.reset();
    g_object_unref(program.application);
    // Before the switcher's destructor, which would end the switching.
    if (program.retiring.joinable()) program.retiring.join();
    if (program.switcher) program.switcher->join();
    // Reports of checks that ended after the loop: handed to no dialog, freed.
    program.checks.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return status != 0 ? status : program.exit_code;
}
