/*
 * Builds the window where category sources, service hosts, the storage folder and the metered
 * download choice are edited, tested and saved. The settings are read at construction to fill the
 * widgets, and testing and saving both collect the fields through entered(), which throws at the
 * first bad one. A test starts one check per row on CheckThreads, and each outcome comes back as a
 * Report that deliver() shows on GTK's thread. Reports hold the shared Results weakly, so late
 * ones are dropped. A save writes the file, reads it back, passes that to the saved hook and
 * closes the window.
 */
#include "linux/sources_dialog.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "linux/picture_folder.h"
#include "linux/style_sheet.h"
#include "linux/window_look.h"
#include "switcher/checks/source_check.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/settings/storage_folder.h"

namespace wallpaper {
namespace {

constexpr const char* dialog_title = "图片来源";
// GTK's own response ids are negative, so a positive one cannot be mistaken for cancel or accept
// in on_response().
constexpr int response_test = 1;

// The order of the source list, as the user reads it.
constexpr std::array<SourceKind, 4> listed_kinds = {SourceKind::wallhaven, SourceKind::bing,
                                                    SourceKind::folder, SourceKind::service};

// The three check classes are the ones set_class() swaps on a result label; a name changed here
// must be changed there and at its callers too.
constexpr const char* sources_dialog_style = R"(
.sources-dialog label.note { color: #5f6368; }
.sources-dialog label.check-waiting { color: #5f6368; }
.sources-dialog label.check-ok { color: #188038; }
.sources-dialog label.check-failed { color: #c5221f; }
)";

// Leaves the label with exactly one of the three states: all are removed before the new one is
// added, as GTK would otherwise keep both and "check-failed" could still colour a row that is
// being tested again. Removing a class that is not there does nothing.
void set_class(GtkWidget* widget, const char* name) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    for (const char* old : {"check-waiting", "check-ok", "check-failed"}) {
        gtk_style_context_remove_class(style, old);
    }
    gtk_style_context_add_class(style, name);
}

// The width limit gives the wrapping something to act on: without it the label would ask for its
// whole text on one line and widen the window.
GtkWidget* note(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "note");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    return label;
}

GtkWidget* entry(const std::string& text, const char* hint, int width) {
    GtkWidget* field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), text.c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(field), hint);
    gtk_entry_set_width_chars(GTK_ENTRY(field), width);
    // Enter in a field saves, as "保存" would.
    gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
    gtk_widget_set_hexpand(field, TRUE);
    return field;
}

// The enum value is used as an index into "ABC", so the hosts must stay numbered 0 to 2 in that
// order; value 1 gives "服务 B".
std::string host_caption(ServiceHost host) {
    return std::string("服务 ") + "ABC"[static_cast<int>(host)];
}

// Cuts blanks and tabs from both ends and keeps those inside: for "  a b " the first kept position
// is 2 and the last 4, so 3 characters, "a b", are copied. The view points into the entry's own
// buffer, so the result is a copy that stays valid when the field changes. A field of blanks only
// gives an empty string.
std::string trimmed_text(GtkWidget* field) {
    const std::string_view text = gtk_entry_get_text(GTK_ENTRY(field));
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// A key without a wording of its own is shown as it is written in the file.
std::string key_words(std::string_view key) {
    if (key == source_key) return "图片来源";
    if (key == folder_key) return "文件夹";
    if (key == query_key) return "搜索词";
    return std::string(key);
}

// What a row says of the values of its category the file holds but cannot
// use: each one's text as stored and why.
std::string refused_text(const std::vector<RefusedValue>& refused) {
    // The text being empty marks the first value: it gets the opening words, and later ones are
    // joined with "；". An empty list gives an empty string, which build() takes to mean that the
    // row has nothing to report.
    std::string text;
    for (const RefusedValue& value : refused) {
        text += text.empty() ? "✗ 已保存的设置不能用：" : "；";
        text += key_words(value.key);
        if (!value.text.empty()) text += "“" + value.text + "”";
        text += "，" + value.reason;
    }
    if (!text.empty()) text += "。改正后点“保存”。";
    return text;
}

// A value the user must correct before saving or testing: the message, and
// the field to put the cursor in.
struct EntryProblem {
    std::string text;
    // Borrowed from the dialog, which still owns the widget; test() and save() catch the problem
    // while the window is open.
    GtkWidget* field;
};

// Not run in a loop of its own: the dialog may go meanwhile (the program
// asked to end, or a second start), and nothing here waits on the answer.
void show_message(GtkWindow* parent, GtkMessageType type, const std::string& text) {
    // The text goes through "%s" because it can hold what the user typed, and a percent sign in it
    // would otherwise be read as a format. With a null parent there is no window to be destroyed
    // with, so the message stays after the dialog has closed.
    GtkWidget* box = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_OK, "%s", text.c_str());
    // Not the dialog's title: one window of that name at a time.
    gtk_window_set_title(GTK_WINDOW(box), error_title);
    // Any response, closing the box included, destroys it; nobody else keeps a pointer to it.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
}

}  // namespace

// Destroying a std::thread that has not been joined ends the program, so the list must be emptied
// first.
CheckThreads::~CheckThreads() { join(); }

// Clearing the list makes a second call harmless: a join before the program ends and the one in
// the destructor may both run, and joining the same thread twice would throw.
void CheckThreads::join() {
    for (Running& running : threads_) running.thread.join();
    threads_.clear();
}

// The work must not let an exception out, since one that leaves a thread's function ends the
// program. When false is returned the work has not run and will not, so what it was to clean up
// falls to the caller, as in test().
bool CheckThreads::run(std::function<void()> work) {
    // Those that have ended are joined now, so the list stays short.
    std::erase_if(threads_, [](Running& running) {
        // The flag is set after the work has returned, so the join below waits just for the
        // thread's last steps and does not hold up GTK's thread.
        if (!running.done->load()) return false;
        running.thread.join();
        return true;
    });
    // Shared by the thread and its list entry, as the entry moves when the vector grows or is
    // thinned out while the thread still needs the flag at a fixed place.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([work = std::move(work), done] {
            work();
            done->store(true);
        });
        threads_.push_back({std::move(thread), std::move(done)});
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Made on GTK's thread, filled on the check's, read back on GTK's: the mutex,
// not GLib's queue, is what orders the two for ThreadSanitizer.
struct SourcesDialog::Report {
    // Weak, so a check under way does not keep the labels' record alive once the dialog has let go
    // of it.
    std::weak_ptr<Results> results;
    // The value of Results::run when the check was started, compared again on delivery.
    int run;
    std::size_t row;
    std::mutex mutex;
    EndpointCheck check;  // under mutex
};

// Members are set in the order the class declares them. The settings are read through
// settings_file_, as the parameter has been moved from by then, and built_in_hosts() is called
// afresh for read_ because built_in_hosts_ is set after it.
SourcesDialog::SourcesDialog(GtkWindow* parent, std::string settings_file, SourceContext context,
                             HttpLimits limits, CheckThreads& checks, Hooks hooks)
    : settings_file_(std::move(settings_file)),
      context_(std::move(context)),
      limits_(std::move(limits)),
      checks_(checks),
      hooks_(std::move(hooks)),
      read_(read_settings(settings_file_, built_in_hosts())),
      built_in_hosts_(built_in_hosts()) {
    build(parent);
}

// The handlers are taken off before the window is destroyed, so on_destroy() does not run and the
// closed hook is not called when the owner deletes the dialog itself. A window that is already
// gone has left window_ null.
SourcesDialog::~SourcesDialog() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        window_ = nullptr;
    }
}

void SourcesDialog::build(GtkWindow* parent) {
    GtkWidget* dialog = gtk_dialog_new();
    window_ = GTK_WINDOW(dialog);
    gtk_window_set_title(window_, dialog_title);
    if (parent) gtk_window_set_transient_for(window_, parent);
    gtk_window_set_resizable(window_, FALSE);
    // Not over the small window at the screen's corner.
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(dialog), "sources-dialog");
    add_style_sheet(dialog, sources_dialog_style);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "测试", response_test);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "保存", GTK_RESPONSE_ACCEPT);
    // Makes Enter in a text field save, together with the activates-default flag that entry()
    // sets.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_box_set_spacing(GTK_BOX(content), 12);
    gtk_box_pack_start(
        GTK_BOX(content),
        note("每个类别的图片从哪里来。“测试”按现在填的内容各取一张图片试试，不会更换壁纸。"), FALSE,
        FALSE, 0);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
    for (const Category& category : categories) {
        // Category numbers start at 1, so number 3 uses index 2. The same index serves the row,
        // the settings read, the result label and the line in the grid.
        const auto c = static_cast<std::size_t>(category.number - 1);
        // The row's address is given to signal handlers in build_row(), so the rows must stay in
        // place as long as the window lives; a fixed array in the dialog ensures that.
        Row& row = rows_[c];
        row.category = &category;
        const int y = static_cast<int>(c);
        GtkWidget* label = gtk_label_new(std::string(category.label).c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_grid_attach(GTK_GRID(grid), label, 0, y, 1, 1);
        // As the file asks for it: a refused value is shown as it is stored,
        // with why, to be mended.
        gtk_grid_attach(GTK_GRID(grid), build_row(row, read_.sources.asked[c]), 1, y, 2, 1);
        row.result = gtk_label_new(nullptr);
        if (const std::string refused = refused_text(read_.sources.refused[c]); !refused.empty()) {
            gtk_label_set_text(GTK_LABEL(row.result), refused.c_str());
            set_class(row.result, "check-failed");
        }
        gtk_label_set_xalign(GTK_LABEL(row.result), 0);
        gtk_label_set_line_wrap(GTK_LABEL(row.result), TRUE);
        // The same figure for the least and the preferred width keeps the column steady while its
        // text goes from empty to waiting to a long failure.
        gtk_label_set_width_chars(GTK_LABEL(row.result), 22);
        gtk_label_set_max_width_chars(GTK_LABEL(row.result), 22);
        gtk_grid_attach(GTK_GRID(grid), row.result, 3, y, 1, 1);
        // deliver() is static and has no dialog to ask, so it finds the label to write to here.
        results_->labels[c] = row.result;
    }
    gtk_box_pack_start(GTK_BOX(content), grid, FALSE, FALSE, 0);

    GtkWidget* frame = gtk_frame_new("图片服务的地址");
    GtkWidget* hosts = gtk_grid_new();
    gtk_container_set_border_width(GTK_CONTAINER(hosts), 10);
    gtk_grid_set_row_spacing(GTK_GRID(hosts), 8);
    gtk_grid_set_column_spacing(GTK_GRID(hosts), 10);
    for (const ServiceHost host : service_hosts) {
        const auto h = static_cast<std::size_t>(host);
        const std::string caption = host_caption(host) + "（" + host_categories(host) + "）";
        GtkWidget* label = gtk_label_new(caption.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        // Only a host that a setting names is filled in. A built-in one appears as the hint
        // instead, so the field stays blank and saving does not turn the default into a setting.
        const std::string shown = read_.hosts.named_by[h] ? read_.hosts.hosts[h] : "";
        const std::string hint = is_placeholder_host(built_in_hosts_[h])
                                     ? "未设置，例如 pictures.lan:8080"
                                     : "默认 " + built_in_hosts_[h];
        host_fields_[h] = entry(shown, hint.c_str(), 30);
        gtk_grid_attach(GTK_GRID(hosts), label, 0, static_cast<int>(h), 1, 1);
        gtk_grid_attach(GTK_GRID(hosts), host_fields_[h], 1, static_cast<int>(h), 1, 1);
    }
    gtk_container_add(GTK_CONTAINER(frame), hosts);
    gtk_box_pack_start(GTK_BOX(content), frame, FALSE, FALSE, 0);

    GtkWidget* storage = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_box_pack_start(GTK_BOX(storage), gtk_label_new("图片保存到"), FALSE, FALSE, 0);
    const std::string usual = "留空就用 " + picture_folder();
    storage_field_ = entry(read_.picture_folder.value_or(""), usual.c_str(), 30);
    gtk_editable_set_position(GTK_EDITABLE(storage_field_), -1);
    gtk_box_pack_start(GTK_BOX(storage), storage_field_, TRUE, TRUE, 0);
    GtkWidget* browse_storage = gtk_button_new_with_label("浏览…");
    // The handler gets the field itself rather than the dialog, as that is all it fills.
    g_signal_connect(browse_storage, "clicked", G_CALLBACK(on_browse_storage), storage_field_);
    gtk_box_pack_start(GTK_BOX(storage), browse_storage, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), storage, FALSE, FALSE, 0);

    metered_downloads_ = gtk_check_button_new_with_label(metered_downloads_caption);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(metered_downloads_), read_.metered_downloads);
    gtk_box_pack_start(GTK_BOX(content), metered_downloads_, FALSE, FALSE, 0);

    // Closing the window by its frame also arrives as a response, so every way out goes through
    // on_response().
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), this);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(dialog);
    // Must come after the widgets are shown: a stack ignores a request for a page that is still
    // hidden, and every row would stay on its first page whatever its source.
    for (Row& row : rows_) show_fields(row);
    // The first row's source has the focus, so the keyboard starts at the top.
    gtk_widget_grab_focus(rows_[0].kind);
}

// Expects row.category to be set already, since the service page names that category's host. The
// row's result label is made by build() afterwards.
GtkWidget* SourcesDialog::build_row(Row& row, const CategorySource& source) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    row.kind = gtk_combo_box_text_new();
    for (const SourceKind kind : listed_kinds) {
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(row.kind),
                                  std::string(source_kind_name(kind)).c_str(),
                                  std::string(source_kind_caption(kind)).c_str());
    }
    // Chosen before the "changed" handler is connected and before the stack exists, so
    // show_fields() cannot run on a half-built row; build() calls it at the end instead.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(row.kind),
                                std::string(source_kind_name(source.kind)).c_str());
    gtk_box_pack_start(GTK_BOX(box), row.kind, FALSE, FALSE, 0);

    row.fields = gtk_stack_new();
    // The stack takes the size of its largest page, so choosing another source does not make the
    // window jump.
    gtk_stack_set_homogeneous(GTK_STACK(row.fields), TRUE);
    row.query = entry(source.query, "搜索词，可不填（例如 landscape）", 30);
    // The page names must match the ids put in the combo box above, because show_fields() uses the
    // chosen id as the page name.
    gtk_stack_add_named(GTK_STACK(row.fields), row.query, "wallhaven");
    gtk_stack_add_named(GTK_STACK(row.fields), note("每天一张，不用设置"), "bing");
    GtkWidget* folder = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    row.folder = entry(source.folder, "图片所在的文件夹", 24);
    // A long path shows its end: the folder's own name.
    gtk_editable_set_position(GTK_EDITABLE(row.folder), -1);
    row.browse = gtk_button_new_with_label("浏览…");
    gtk_box_pack_start(GTK_BOX(folder), row.folder, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(folder), row.browse, FALSE, FALSE, 0);
    gtk_stack_add_named(GTK_STACK(row.fields), folder, "folder");
    gtk_stack_add_named(GTK_STACK(row.fields),
                        note("使用下方“" + host_caption(row.category->host) + "”的地址"),
                        "service");
    gtk_widget_set_hexpand(row.fields, TRUE);
    gtk_box_pack_start(GTK_BOX(box), row.fields, TRUE, TRUE, 0);

    g_signal_connect(row.kind, "changed", G_CALLBACK(on_kind_changed), &row);
    g_signal_connect(row.browse, "clicked", G_CALLBACK(on_browse), &row);
    return box;
}

void SourcesDialog::show_fields(Row& row) {
    const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(row.kind));
    // With nothing chosen the id is null and the page stays as it is.
    if (id) gtk_stack_set_visible_child_name(GTK_STACK(row.fields), id);
}

void SourcesDialog::on_kind_changed(GtkComboBox*, gpointer row) {
    show_fields(*static_cast<Row*>(row));
}

// Turns the id that build_row() took from source_kind_name() back into the kind. A null id becomes
// empty text first, since a string cannot be made from null.
SourceKind SourcesDialog::kind_of(const Row& row) const {
    const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(row.kind));
    return parse_source_kind(id ? id : "");
}

// Starts from the sources as read and overwrites just what the user can see and has chosen, so a
// row switched from a folder to bing still carries its old folder. The storage folder is not set
// here; save() adds it. Hosts are checked before rows, and the first problem found is the one
// reported.
SavedSettings SourcesDialog::entered() const {
    SavedSettings saved{{},
                        read_.sources.sources,
                        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(metered_downloads_)) != 0};
    for (const ServiceHost host : service_hosts) {
        const auto h = static_cast<std::size_t>(host);
        const std::string value = trimmed_text(host_fields_[h]);
        // A blank field leaves the host unset, which the service check below tells apart from a
        // host that was typed.
        if (value.empty()) continue;
        try {
            saved.hosts[h] = parse_host_value(value, host);
        } catch (const HostValueError& error) {
            throw EntryProblem{
                host_caption(host) + " 的地址“" + value + "”无效：" + error.what() + "。",
                host_fields_[h]};
        }
    }
    for (const Row& row : rows_) {
        const auto c = static_cast<std::size_t>(row.category->number - 1);
        const std::string label(row.category->label);
        CategorySource& source = saved.sources[c];
        source.kind = kind_of(row);

        // Only the field of the kind chosen is checked and saved; another
        // kind's stays in the file as it is.
        if (source.kind == SourceKind::folder) {
            const std::string folder = trimmed_text(row.folder);
            if (folder.empty()) {
                throw EntryProblem{label + "：请填写图片所在的文件夹，或点“浏览…”选择。",
                                   row.folder};
            }
            try {
                source.folder = parse_folder_value(folder);
                // Tested on the parsed value. The error is thrown inside the same try block, so it
                // gets the category's name and the typed text like any other refusal: "pics" is
                // refused here, while "/home/pics" passes.
                if (!g_path_is_absolute(source.folder.c_str())) {
                    throw SourceValueError("要写完整的路径（以 / 开头）");
                }
            } catch (const SourceValueError& error) {
                throw EntryProblem{label + "：文件夹“" + folder + "”无效：" + error.what() + "。",
                                   row.folder};
            }
        }
        if (source.kind == SourceKind::wallhaven) {
            try {
                source.query = parse_query_value(trimmed_text(row.query));
            } catch (const SourceValueError& error) {
                throw EntryProblem{label + "：搜索词无效：" + error.what() + "。", row.query};
            }
        }
        const auto h = static_cast<std::size_t>(row.category->host);
        // A service source needs an address from somewhere: typed above or built in. If a row uses
        // service B, its field is blank and the built-in B is a mere placeholder, the cursor goes
        // to B's address field, not to the row. This relies on the host loop having run already.
        if (source.kind == SourceKind::service && !saved.hosts[h] &&
            is_placeholder_host(built_in_hosts_[h])) {
            throw EntryProblem{label + "：选了图片服务，但“" + host_caption(row.category->host) +
                                   "”还没有填写地址。",
                               host_fields_[h]};
        }
    }
    return saved;
}

// Saves nothing: the fields are merged with the file's settings in memory, and one check per row
// runs at the same time as the others. The window stays usable and reports arrive in whatever
// order the checks end.
void SourcesDialog::test() {
    SavedSettings saved;
    try {
        saved = entered();
    } catch (const EntryProblem& problem) {
        show_message(window_, GTK_MESSAGE_WARNING, problem.text);
        gtk_widget_grab_focus(problem.field);
        return;
    }
    // What saving would put in force, with the keys the dialog does not show.
    const FileSettings trial = settings_with(settings_file_, saved, built_in_hosts_);
    // Makes the reports of earlier presses stale. After a second press the count is 2, so a slow
    // report that carries 1 is dropped in deliver() and cannot overwrite the newer result.
    const int run = ++results_->run;
    for (const Row& row : rows_) {
        const auto c = static_cast<std::size_t>(row.category->number - 1);
        gtk_label_set_text(GTK_LABEL(row.result), "正在测试…");
        set_class(row.result, "check-waiting");
        // Owned by the thread once it has started, then by deliver(), which frees it. A plain
        // pointer is used because g_idle_add() carries nothing more than that.
        auto* report = new Report{results_, run, c, {}, {}};
        // The source, hosts, context and limits are copied into the work, and neither the dialog
        // nor a widget is captured, because the check may still be running after the dialog has
        // been destroyed.
        const bool started =
            checks_.run([category = row.category, source = trial.sources.sources[c],
                         hosts = trial.hosts.hosts, context = context_, limits = limits_, report] {
                // Runs without the lock, which is held just to store the finished result.
                EndpointCheck check = check_source(*category, source, hosts, context, limits);
                {
                    const std::lock_guard lock(report->mutex);
                    report->check = std::move(check);
                }
                // Widgets may be touched on GTK's thread alone, so the result is queued for the
                // main loop. The report must not be used here after this call, as deliver() may
                // already have freed it.
                g_idle_add(deliver, report);
            });
        if (!started) {
            // No thread will queue this report, so it is freed here, and the failure can be shown
            // directly as this is GTK's thread.
            delete report;
            show_result(row.result, {false, "✗ 无法开始测试：系统不能再创建线程"});
        }
    }
}

gboolean SourcesDialog::deliver(gpointer data) {
    // Takes the report over, so it is freed on every path, also when its result is dropped.
    const std::unique_ptr<Report> report(static_cast<Report*>(data));
    EndpointCheck check;
    {
        const std::lock_guard lock(report->mutex);
        check = std::move(report->check);
    }
    // The dialog may be gone, or its "测试" pressed again since.
    const std::shared_ptr<Results> results = report->results.lock();
    // The labels are touched only while Results is alive, which on_destroy() ends together with
    // the window. Both run on GTK's thread, so the window cannot go between this test and the
    // write.
    if (results && results->run == report->run) show_result(results->labels[report->row], check);
    // Ends the idle source after one call; a second would use the freed report.
    return G_SOURCE_REMOVE;
}

void SourcesDialog::show_result(GtkWidget* label, const EndpointCheck& check) {
    gtk_label_set_text(GTK_LABEL(label), check.text.c_str());
    set_class(label, check.ok ? "check-ok" : "check-failed");
}

// Each check that fails returns with the window still open and the entries kept, so the user can
// correct them and press again. Nothing is written until all of them have passed.
void SourcesDialog::save() {
    SavedSettings saved;
    try {
        saved = entered();
    } catch (const EntryProblem& problem) {
        show_message(window_, GTK_MESSAGE_WARNING, problem.text);
        gtk_widget_grab_focus(problem.field);
        return;
    }
    // Checked (and made) only now: "测试" leaves it alone.
    if (const std::string typed = trimmed_text(storage_field_); !typed.empty()) {
        try {
            saved.picture_folder = checked_storage_folder(typed);
        } catch (const SourceValueError& error) {
            show_message(window_, GTK_MESSAGE_WARNING,
                         "“图片保存到”不能用：“" + typed + "”" + error.what() + "。");
            gtk_widget_grab_focus(storage_field_);
            return;
        }
    }
    // Compares two optional values, so setting a folder for the first time and clearing one both
    // count as a move, while unset before and after does not.
    const bool folder_moved = saved.picture_folder != read_.picture_folder;
    try {
        save_settings(settings_file_, saved);
    } catch (const SettingsSaveError& error) {
        show_message(window_, GTK_MESSAGE_ERROR, error.what());
        return;
    }
    // Read from the file rather than taken from the entries, so that the hook gets the whole of
    // the settings, with the keys this dialog has no field for.
    const FileSettings now = read_settings(settings_file_, built_in_hosts_);
    // A file that cannot be read back leaves the settings in force as they
    // were, rather than the defaults.
    if (!now.unreadable.empty()) {
        // Shows the first line of the error, or all of it when there is no line break. The message
        // has no parent because the dialog closes right after it.
        show_message(nullptr, GTK_MESSAGE_WARNING,
                     "设置已经保存，但读回时出错；这次运行仍使用原来的设置。\n\n" +
                         now.unreadable.substr(0, now.unreadable.find('\n')));
        close();
        return;
    }
    // Called before close(), so the new settings are in force by the time the closed hook runs.
    if (hooks_.saved) hooks_.saved(now);
    // The switching keeps its folder until the program starts again.
    if (folder_moved) {
        show_message(
            nullptr, GTK_MESSAGE_INFO,
            "从下次启动起，图片保存到：" + saved.picture_folder.value_or(picture_folder()) + "。");
    }
    // What the dialog does not show (base, categories) may still be refused.
    std::string problems;
    for (const std::string& problem : now.problems()) problems += problem + "\n\n";
    if (!problems.empty()) {
        // Drops the blank line after the last problem: "a" and "b" give "a\n\nb\n\n", 6
        // characters, cut to 4. The check for empty text above keeps the subtraction from going
        // below zero.
        problems.resize(problems.size() - 2);
        // It outlives the dialog, which closes now.
        show_message(nullptr, GTK_MESSAGE_WARNING, problems);
    }
    // Kept as the last step: it runs on_destroy() and the closed hook before it returns, and no
    // member is used after it.
    close();
}

// The destroy signal does the rest in on_destroy(), which also clears window_, so a second call
// does nothing.
void SourcesDialog::close() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Does not wait for the choice: the chooser is shown and its response handler fills the row's
// field later. The path is just text in the field until it is tested or saved.
void SourcesDialog::on_browse(GtkButton* button, gpointer data) {
    Row& row = *static_cast<Row*>(data);
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "选择图片所在的文件夹", GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(button))),
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL, "选择",
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    // Gone with the dialog, before the row it fills is.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(chooser), TRUE);
    const std::string folder = trimmed_text(row.folder);
    // A blank or relative entry is no place to start from, so the chooser then opens wherever GTK
    // puts it.
    if (g_path_is_absolute(folder.c_str())) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    }
    // The plus sign turns the lambda into a plain function pointer, which is what G_CALLBACK can
    // cast; this works only while it captures nothing, so the row comes in as the data argument.
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkDialog* chooser, int response, gpointer data) {
            if (response == GTK_RESPONSE_ACCEPT) {
                gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                if (chosen) {
                    gtk_entry_set_text(GTK_ENTRY(static_cast<Row*>(data)->folder), chosen);
                }
                // The name is a copy that the caller must free, and g_free() accepts the null that
                // comes when the choice has no local path.
                g_free(chosen);
            }
            gtk_widget_destroy(GTK_WIDGET(chooser));
        }),
        &row);
    gtk_widget_show(chooser);
}

// Works as on_browse() does, but its data is the entry to fill, because the storage folder belongs
// to no row.
void SourcesDialog::on_browse_storage(GtkButton* button, gpointer field) {
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "选择保存图片的文件夹", GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(button))),
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL, "选择",
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(chooser), TRUE);
    const std::string folder = trimmed_text(static_cast<GtkWidget*>(field));
    if (g_path_is_absolute(folder.c_str())) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    }
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkDialog* chooser, int response, gpointer field) {
            if (response == GTK_RESPONSE_ACCEPT) {
                gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                if (chosen) gtk_entry_set_text(GTK_ENTRY(field), chosen);
                g_free(chosen);
            }
            // The chooser does not close by itself on a response, so it is destroyed here for
            // cancel as well as for a choice.
            gtk_widget_destroy(GTK_WIDGET(chooser));
        }),
        field);
    gtk_widget_show(chooser);
}

void SourcesDialog::on_response(GtkDialog*, int response, gpointer self) {
    auto* dialog = static_cast<SourcesDialog*>(self);
    switch (response) {
        case response_test:
            dialog->test();
            break;
        case GTK_RESPONSE_ACCEPT:
            dialog->save();
            break;
        // Takes the cancel button, Escape and the window's close button, none of which save
        // anything.
        default:
            dialog->close();
            break;
    }
}

void SourcesDialog::on_destroy(GtkWidget*, gpointer self) {
    auto* dialog = static_cast<SourcesDialog*>(self);
    // GTK is already destroying the window, so the pointer is cleared first; close() and the
    // destructor then leave it alone.
    dialog->window_ = nullptr;
    // Reports still on their way find nothing to write into.
    dialog->results_.reset();
    // Comes last, when the window pointer and the results are already gone, so the hook finds the
    // dialog in its closed state.
    if (dialog->hooks_.closed) dialog->hooks_.closed();
}

}  // namespace wallpaper
