#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "switcher/wallpaper_switcher.h"

namespace wallpaper {

// The small translucent window that drives the switcher: "change category",
// "next picture" and "stop" buttons, the category label and the interval
// field, and a menu on its right-click ("图片来源…", "图片出处"). Lives on GTK's thread; neither
// the switcher's thread nor the next-picture button's fetch ever touches it.
class ControlWindow {
public:
    // Builds and shows the window with the interval field holding the
    // switcher's interval text; at `corner` (GTK's coordinates, X11 only)
    // when given, else at its own corner. `on_closed` runs once the user has
    // closed it; `open_sources` when the user asks for "图片来源…".
    ControlWindow(GtkApplication* application, WallpaperSwitcher& switcher,
                  std::optional<GdkPoint> corner, std::function<void()> on_closed,
                  std::function<void()> open_sources);
    ~ControlWindow();
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;

    // Null once the window has been closed.
    GtkWindow* window() const { return window_; }
    // Where the window's frame is, or was when it was closed (GTK's
    // coordinates).
    GdkPoint corner() const;
    // Says where the picture on the desktop came from in the category
    // label's tooltip, or, after failed cycles, why no new picture comes;
    // called once a picture was applied and when the switching's trouble
    // changed.
    void show_origin();

private:
    static void on_type(GtkButton*, gpointer self);
    static void on_next(GtkButton*, gpointer self);
    static void on_stop(GtkButton*, gpointer self);
    static void on_interval_changed(GtkEditable* field, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_popup_menu(GtkWidget*, gpointer self);
    // The right-click menu, at the pointer for a click, else under the label.
    void pop_up_menu(const GdkEvent* click);

    // Sizes every control from the font and the scale factor.
    void lay_out();
    // The category in force, its tooltip where the picture came from.
    void show_label();
    // `wide`: up to the window's edge, where the field is hidden meanwhile.
    void show_label_text(const std::string& text, bool wide = false);
    // While " 下一张>> " works: every control drawn disabled and deaf.
    void set_busy(bool busy);
    // Puts the window at its corner, moved the least distance into the work
    // area (X11 only: Wayland lets no window choose its place).
    void place();
    // The next-picture button: fetch, save and apply on a thread of their own
    // while the controls take no input; on_next_done, back on GTK's thread,
    // makes them usable again.
    void fetch_next_picture();
    static gboolean on_next_done(gpointer self);

    WallpaperSwitcher& switcher_;
    std::function<void()> on_closed_;
    std::function<void()> open_sources_;
    GtkWindow* window_ = nullptr;
    GtkWidget* layout_ = nullptr;
    GtkWidget* buttons_[3]{};
    GtkWidget* label_ = nullptr;
    GtkWidget* input_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* origin_item_ = nullptr;
    std::optional<GdkPoint> corner_;
    GdkPoint closed_at_{};
    // Design units (pixels at 96 DPI) to the toolkit's pixels.
    double factor_ = 1;
    std::thread next_fetch_;
    // The window was closed while a picture was being fetched.
    bool close_pending_ = false;
    bool busy_ = false;
    // Why the last fetch brought no picture; written by its thread, read
    // once it is joined.
    std::string next_failure_;
    std::string next_failure_detail_;
    // Shows the category again once the failure has been said.
    guint failure_timer_ = 0;
};

}  // namespace wallpaper
