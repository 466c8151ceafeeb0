#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "linux/background_task.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {

inline constexpr const char* history_title = "最近的壁纸";

// "最近的壁纸…": the history as thumbnails, newest first, each with its
// category and time. A double-click (or Enter) sets that picture; "收藏",
// "图片出处" and "不要这张" act on the one chosen. GTK's thread only; the
// copies and the desktop's command run on a thread of their own.
class HistoryWindow {
public:
    // Builds and shows the window over `parent` (may be null). `on_closed`
    // runs once the user has closed it.
    HistoryWindow(GtkWindow* parent, WallpaperSwitcher& switcher, std::function<void()> on_closed);
    ~HistoryWindow();
    HistoryWindow(const HistoryWindow&) = delete;
    HistoryWindow& operator=(const HistoryWindow&) = delete;

    // Null once the window has been closed.
    GtkWindow* window() const { return window_; }
    // Reads the history again (a picture reached the desktop).
    void refresh();

private:
    enum Column : int { thumbnail_column, text_column, id_column, column_count };

    // The chosen entry, if any.
    const HistoryEntry* chosen() const;
    void update_buttons();
    // Runs `work` on the thread; says `done_text` (or why it failed) below
    // the list, then reads the history again.
    void work(std::function<void()> work, std::function<std::string()> done_text);
    void say(const std::string& text);
    // Makes the next missing thumbnail; false once none is missing.
    bool make_thumbnail();

    static void on_row_activated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*,
                                 gpointer self);
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    WallpaperSwitcher& switcher_;
    std::function<void()> on_closed_;
    GtkWindow* window_ = nullptr;
    GtkListStore* store_ = nullptr;
    GtkWidget* list_ = nullptr;
    GtkWidget* keep_button_ = nullptr;
    GtkWidget* origin_button_ = nullptr;
    GtkWidget* refuse_button_ = nullptr;
    GtkWidget* status_ = nullptr;
    std::vector<HistoryEntry> entries_;
    // Thumbnails by copy: a copy's name is its content's, so one made stays
    // true. Made one at a time when GTK's loop is idle.
    std::map<std::string, GdkPixbuf*> thumbnails_;
    guint thumbnail_source_ = 0;
    bool refreshing_ = false;
    KeptPicture kept_;
    // Last: joined first as the window goes.
    BackgroundTask task_;
};

}  // namespace wallpaper
