#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "switcher/wallpaper_switcher.h"

namespace wallpaper {

// The small translucent window that drives the switcher: "change category",
// "next picture" and "stop" buttons, the category label and the interval
// field. Lives on GTK's thread; the switcher's own thread never touches it.
class ControlWindow {
public:
    // Builds and shows the window with the interval field holding the
    // switcher's interval text; at `corner` (GTK's coordinates, X11 only)
    // when given, else at its own corner. `on_closed` runs once the user has
    // closed it.
    ControlWindow(GtkApplication* application, WallpaperSwitcher& switcher,
                  std::optional<GdkPoint> corner, std::function<void()> on_closed);
    ~ControlWindow();
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;

    // Null once the window has been closed.
    GtkWindow* window() const { return window_; }
    // Where the window's frame is, or was when it was closed (GTK's
    // coordinates).
    GdkPoint corner() const;

private:
    static void on_type(GtkButton*, gpointer self);
    static void on_next(GtkButton*, gpointer self);
    static void on_stop(GtkButton*, gpointer self);
    static void on_interval_changed(GtkEditable* field, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);

    // Sizes every control from the font and the scale factor.
    void lay_out();
    void show_label();
    // Puts the window at its corner, moved the least distance into the work
    // area (X11 only: Wayland lets no window choose its place).
    void place();

    WallpaperSwitcher& switcher_;
    std::function<void()> on_closed_;
    GtkWindow* window_ = nullptr;
    GtkWidget* layout_ = nullptr;
    GtkWidget* buttons_[3]{};
    GtkWidget* label_ = nullptr;
    GtkWidget* input_ = nullptr;
    std::optional<GdkPoint> corner_;
    GdkPoint closed_at_{};
    // Design units (pixels at 96 DPI) to the toolkit's pixels.
    double factor_ = 1;
};

}  // namespace wallpaper
