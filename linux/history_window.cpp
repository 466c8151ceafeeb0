/*
 * Shows the wallpaper history as a list of thumbnails with category and time, and lets the user
 * set an entry as wallpaper again, keep a copy, see its origin or refuse it. refresh() copies the
 * switcher's history into entries_ and builds the list rows in the same order, which row
 * activation and thumbnail filling rely on. Thumbnails are loaded afterwards from an idle callback
 * and cached by file path. Keeping, refusing and setting go through work(), which hands the job to
 * task_ and, when it ends, writes the result in the status line and refreshes the list. Closing
 * the window clears window_, which later callbacks test before touching a widget.
 */
#include "linux/history_window.h"

#include <stdexcept>
#include <utility>

#include "linux/picture_origin.h"
#include "switcher/settings/categories.h"

namespace wallpaper {
namespace {

// The box a thumbnail is fitted into with its proportions kept: a 1920x1080 picture becomes
// 192x108, a square one 108x108.
constexpr int thumbnail_width = 192, thumbnail_height = 108;

// A number that category() does not know gives a fallback text instead of an exception, so one
// such entry cannot break off the filling of the whole list.
std::string category_text(int number) {
    try {
        return std::string(category(number).label);
    } catch (const std::out_of_range&) {
        return "类别不明";
    }
}

// Markup for a row: the category, then the time, then whether it is on the
// desktop now.
std::string row_markup(const HistoryEntry& entry, bool on_screen) {
    // The cell renderer parses this string as Pango markup and nothing is escaped here, so the
    // label and the time text must hold no bare & or <.
    std::string text =
        "<b>" + category_text(entry.category) + "</b>\n" + local_time_text(entry.time);
    if (on_screen) text += "\n<small>桌面上的这张</small>";
    return text;
}

}  // namespace

// The buttons and the status label have to exist before refresh() runs, because it sets their
// sensitivity and may write to the label. A null parent is allowed: the window is then simply not
// transient for another.
HistoryWindow::HistoryWindow(GtkWindow* parent, WallpaperSwitcher& switcher,
                             std::function<void()> on_closed)
    : switcher_(switcher), on_closed_(std::move(on_closed)) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, history_title);
    if (parent) gtk_window_set_transient_for(window_, parent);
    gtk_window_set_default_size(window_, 380, 560);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(column), 8);
    gtk_container_add(GTK_CONTAINER(window), column);

    // The third column is not displayed; it holds the entry's id, by which chosen() gets from the
    // selected row back to entries_. The reference returned here stays with this object until the
    // destructor, beside the one the tree view takes.
    store_ = gtk_list_store_new(column_count, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_UINT64);
    list_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(list_), FALSE);
    GtkCellRenderer* picture = gtk_cell_renderer_pixbuf_new();
    // Fixed at 200x116, the thumbnail box plus 8 each way, so rows keep their height while their
    // pictures are still to be loaded.
    gtk_cell_renderer_set_fixed_size(picture, thumbnail_width + 8, thumbnail_height + 8);
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(list_), -1, "图片", picture, "pixbuf",
                                                thumbnail_column, nullptr);
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(list_), -1, "类别和时间", text,
                                                "markup", text_column, nullptr);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scrolled), list_);
    gtk_box_pack_start(GTK_BOX(column), scrolled, TRUE, TRUE, 0);
    g_signal_connect(list_, "row-activated", G_CALLBACK(on_row_activated), this);
    g_signal_connect_swapped(
        gtk_tree_view_get_selection(GTK_TREE_VIEW(list_)), "changed",
        G_CALLBACK(+[](gpointer self) { static_cast<HistoryWindow*>(self)->update_buttons(); }),
        this);

    status_ = gtk_label_new("双击一张（或选中后按回车）就把它设为壁纸。");
    gtk_label_set_xalign(GTK_LABEL(status_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    gtk_label_set_selectable(GTK_LABEL(status_), FALSE);
    gtk_box_pack_start(GTK_BOX(column), status_, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    keep_button_ = gtk_button_new_with_label("收藏");
    origin_button_ = gtk_button_new_with_label("图片出处");
    refuse_button_ = gtk_button_new_with_label("不要这张");
    for (GtkWidget* button : {keep_button_, origin_button_, refuse_button_}) {
        gtk_container_add(GTK_CONTAINER(buttons), button);
    }
    gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);

    g_signal_connect_swapped(keep_button_, "clicked", G_CALLBACK(+[](gpointer self) {
                                 auto* shown = static_cast<HistoryWindow*>(self);
                                 const HistoryEntry* entry = shown->chosen();
                                 if (!entry) return;
                                 // A copy, since the pointer from chosen() goes into entries_,
                                 // which a refresh replaces while the work may still be running.
                                 // The folder is likewise read here, before the work starts.
                                 const HistoryEntry kept = *entry;
                                 const std::string folder = shown->switcher_.favourites_folder();
                                 shown->work(
                                     [shown, kept, folder] {
                                         // Written by the work and read by the text function
                                         // below, which is called after the work has succeeded, so
                                         // the two do not overlap.
                                         shown->kept_ = keep_picture(kept.file, folder, kept.origin,
                                                                     kept.time);
                                     },
                                     [shown] { return "已收藏到 " + shown->kept_.path; });
                             }),
                             this);
    g_signal_connect_swapped(origin_button_, "clicked", G_CALLBACK(+[](gpointer self) {
                                 auto* shown = static_cast<HistoryWindow*>(self);
                                 if (const HistoryEntry* entry = shown->chosen()) {
                                     show_picture_origin(shown->window_, entry->origin);
                                 }
                             }),
                             this);
    g_signal_connect_swapped(refuse_button_, "clicked", G_CALLBACK(+[](gpointer self) {
                                 auto* shown = static_cast<HistoryWindow*>(self);
                                 const HistoryEntry* entry = shown->chosen();
                                 if (!entry) return;
                                 const HistoryEntry refused = *entry;
                                 // Compared by file rather than by id: if two entries share a file
                                 // and the newer is on the desktop, refusing the older one also
                                 // counts as refusing the picture shown. The choice is made at the
                                 // click, not when the work runs.
                                 const auto on_screen = shown->switcher_.on_screen();
                                 // The picture on the desktop goes from it at once, as from the
                                 // window's menu.
                                 const bool shown_now =
                                     on_screen && on_screen->file == refused.file;
                                 WallpaperSwitcher& switcher = shown->switcher_;
                                 shown->work(
                                     [&switcher, refused, shown_now] {
                                         if (shown_now) {
                                             switcher.refuse(true);
                                         } else {
                                             switcher.refuse(refused);
                                         }
                                     },
                                     [] { return std::string("这张图片不会再出现了。"); });
                             }),
                             this);

    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    refresh();
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(list_);
}

// Handlers on the window are disconnected first, so destroying it from here does not run
// on_destroy and on_closed_ is not called. After a close by the user window_ is already null and
// just the model and the cached pixbufs remain to be released.
HistoryWindow::~HistoryWindow() {
    if (thumbnail_source_) g_source_remove(thumbnail_source_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        window_ = nullptr;
    }
    g_object_unref(store_);
    for (auto& [file, thumbnail] : thumbnails_) {
        if (thumbnail) g_object_unref(thumbnail);
    }
}

// Called for the first filling and after finished work; does nothing once the window is closed.
// The selection is carried over by id, because row positions shift when entries come or go.
void HistoryWindow::refresh() {
    if (!window_) return;
    // The id is taken before entries_ is assigned, which invalidates the pointer chosen()
    // returned.
    std::uint64_t chosen_id = 0;
    if (const HistoryEntry* entry = chosen()) chosen_id = entry->id;
    entries_ = switcher_.history();
    const auto on_screen = switcher_.on_screen();
    // No button is greyed meanwhile: one that has the focus would lose it.
    refreshing_ = true;
    // Clearing drops the selection and so emits "changed"; refreshing_ makes update_buttons()
    // ignore that until the rows are back.
    gtk_list_store_clear(store_);
    GtkTreeIter first_row{}, chosen_row{};
    bool chosen_found = false;
    for (const HistoryEntry& entry : entries_) {
        GtkTreeIter row;
        gtk_list_store_append(store_, &row);
        const auto thumbnail = thumbnails_.find(entry.file);
        // A thumbnail already cached goes in at once; otherwise the cell starts empty and
        // make_thumbnail() fills it. The store takes its own reference to the pixbuf, apart from
        // the cache's.
        gtk_list_store_set(store_, &row, thumbnail_column,
                           thumbnail != thumbnails_.end() ? thumbnail->second : nullptr,
                           text_column,
                           row_markup(entry, on_screen && on_screen->id == entry.id).c_str(),
                           id_column, static_cast<guint64>(entry.id), -1);
        // Iterators of a list store stay valid while further rows are appended, so these copies
        // can still be selected after the loop.
        if (&entry == &entries_.front()) first_row = row;
        if (entry.id == chosen_id) {
            chosen_row = row;
            chosen_found = true;
        }
    }
    refreshing_ = false;
    // The one chosen before stays chosen; else the newest.
    if (!entries_.empty()) {
        gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(list_)),
                                       chosen_found ? &chosen_row : &first_row);
    } else {
        say("还没有换过壁纸。");
    }
    // Copies gone from the history take their thumbnails with them.
    for (auto at = thumbnails_.begin(); at != thumbnails_.end();) {
        bool listed = false;
        for (const HistoryEntry& entry : entries_) listed = listed || entry.file == at->first;
        if (listed) {
            ++at;
            continue;
        }
        // A null value marks a file that could not be read, so there is nothing to release for it.
        if (at->second) g_object_unref(at->second);
        at = thumbnails_.erase(at);
    }
    // One idle source at a time. If one is still running it needs no restart, since
    // make_thumbnail() searches the current entries_ from the start on each call. The low priority
    // lets input and drawing go first.
    if (!thumbnail_source_) {
        thumbnail_source_ = g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer self) {
                auto* shown = static_cast<HistoryWindow*>(self);
                if (shown->make_thumbnail()) return gboolean{G_SOURCE_CONTINUE};
                shown->thumbnail_source_ = 0;
                return gboolean{G_SOURCE_REMOVE};
            },
            this, nullptr);
    }
    // Needed even though selecting a row already triggers it: with an empty history nothing gets
    // selected, and the buttons must still be greyed.
    update_buttons();
}

// Loads at most one picture per call, so the window stays responsive between files. Returns true
// when it tried one and false when none is left: three uncached files take four calls, the last of
// which ends the idle source.
bool HistoryWindow::make_thumbnail() {
    for (const HistoryEntry& entry : entries_) {
        if (thumbnails_.contains(entry.file)) continue;
        // A copy that cannot be read keeps an empty cell.
        GdkPixbuf* thumbnail = gdk_pixbuf_new_from_file_at_scale(
            entry.file.c_str(), thumbnail_width, thumbnail_height, TRUE, nullptr);
        // Stored even when null, otherwise the same unreadable file would be tried again on every
        // idle call.
        thumbnails_.emplace(entry.file, thumbnail);
        if (!thumbnail) return true;
        GtkTreeIter row;
        bool more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &row);
        // Rows and entries_ are walked in step, which holds because refresh() appended them in
        // that order. The walk does not stop at the first match, since several entries may share
        // the file.
        for (std::size_t i = 0; more && i < entries_.size(); ++i) {
            if (entries_[i].file == entry.file) {
                gtk_list_store_set(store_, &row, thumbnail_column, thumbnail, -1);
            }
            more = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &row);
        }
        return true;
    }
    return false;
}

// The selected entry, or null when no row is selected or its id is not in entries_. The pointer is
// good until entries_ is next replaced, so callers that start work copy the entry first.
const HistoryEntry* HistoryWindow::chosen() const {
    GtkTreeModel* model = nullptr;
    GtkTreeIter row;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(list_)), &model,
                                         &row)) {
        return nullptr;
    }
    guint64 id = 0;
    gtk_tree_model_get(model, &row, id_column, &id, -1);
    for (const HistoryEntry& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

void HistoryWindow::update_buttons() {
    if (refreshing_) return;
    // Not greyed while work is under way, so that Tab finds them where
    // they were; a click then does nothing.
    const HistoryEntry* entry = chosen();
    const bool usable = entry != nullptr;
    gtk_widget_set_sensitive(keep_button_, usable);
    gtk_widget_set_sensitive(refuse_button_, usable);
    // The origin button also needs a link; an entry without one can still be kept or refused.
    gtk_widget_set_sensitive(origin_button_, usable && !entry->origin.link.empty());
}

void HistoryWindow::say(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
}

// Runs `work` through task_; `done_text` is called after success, so it may use what the work
// produced. If the task does not start, the request is dropped and the status line stays as it
// was.
void HistoryWindow::work(std::function<void()> work, std::function<std::string()> done_text) {
    const bool started = task_.start(
        std::move(work), [this, done_text = std::move(done_text)](std::exception_ptr failure) {
            // The window may have been closed while the work ran; its widgets are then gone.
            if (!window_) return;
            say(failure ? "没有做成：" + failure_reason(failure).full : done_text());
            // Comes after the result text, and on an empty history replaces it: refusing the last
            // entry left ends with the text for an empty list.
            refresh();
        });
    if (started) say("正在处理…");
    update_buttons();
}

// Reached by a double click or Enter. The list is flat, so the path's first index is the position
// in entries_; it is checked against the size before use, and the entry is copied for the work.
void HistoryWindow::on_row_activated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*,
                                     gpointer self) {
    auto* shown = static_cast<HistoryWindow*>(self);
    const gint* index = gtk_tree_path_get_indices(path);
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= shown->entries_.size()) return;
    const HistoryEntry entry = shown->entries_[static_cast<std::size_t>(*index)];
    WallpaperSwitcher& switcher = shown->switcher_;
    shown->work([&switcher, entry] { switcher.show(entry); },
                [] { return std::string("已设为壁纸。"); });
}

// Escape closes the window by way of on_destroy. TRUE ends the handling of the key there, as the
// window it was meant for has just been destroyed.
gboolean HistoryWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    gtk_widget_destroy(GTK_WIDGET(static_cast<HistoryWindow*>(self)->window_));
    return TRUE;
}

// The idle source is removed because it would go on writing to the list of a closed window.
// on_closed_ comes last, when window_ is already null and no source is pending.
void HistoryWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* shown = static_cast<HistoryWindow*>(self);
    shown->window_ = nullptr;
    if (shown->thumbnail_source_) {
        g_source_remove(shown->thumbnail_source_);
        shown->thumbnail_source_ = 0;
    }
    if (shown->on_closed_) shown->on_closed_();
}

}  // namespace wallpaper
