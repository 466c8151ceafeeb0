#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "linux/background_task.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {

// The small translucent window that drives the switcher: "change category",
// "next picture" and "stop" buttons, the category label and the interval
// field, and a menu on its right-click, Shift+F10 and the menu key ("上一张",
// "收藏这张", "不要这张", "最近的壁纸…", "图片出处", "图片来源…", "打开图片文件夹",
// "使用说明", "退出"). Lives on GTK's thread; neither the switcher's thread
// nor the work of a button or an item ever touches it.
class ControlWindow {
public:
    // What the program does for the menu's items that reach beyond the
    // window.
    struct MenuHooks {
        std::function<void()> open_sources;  // "图片来源…"
        std::function<void()> open_history;  // "最近的壁纸…"
        std::function<void()> quit;          // "退出"
    };

    // Builds and shows the window with the interval field holding the
    // switcher's interval text; at `corner` (GTK's coordinates, X11 only)
    // when given, else at its own corner. `on_closed` runs once the user has
    // closed it.
    ControlWindow(GtkApplication* application, WallpaperSwitcher& switcher,
                  std::optional<GdkPoint> corner, std::function<void()> on_closed, MenuHooks hooks);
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

    // "上一张", "收藏这张" and "不要这张", from the menu or handed over by a
    // second start: done on a thread while the window takes no input, as
    // " 下一张>> " is; ignored while the window is busy.
    void previous();
    void keep();
    void refuse();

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
    // Runs `work` (" 下一张>> " and the menu's picture items) on a thread of
    // its own while the controls take no input; back on GTK's thread they
    // are usable again, and a failure is said in the label after
    // `failed_text` for a while. `then` runs after success.
    void fetch_next_picture();
    void work_busy(std::function<void()> work, const char* failed_text,
                   std::function<void()> then = {});
    void work_done(std::exception_ptr failure, const char* failed_text,
                   const std::function<void()>& then);
    // `brief` over the label and the field's place, `full` in the label's
    // tooltip, for a few seconds; then the category and the field again.
    void say_for_a_while(const std::string& brief, const std::string& full);
    // The storage folder in the file manager; the guide in the browser.
    void open_picture_folder();
    void open_guide();

    WallpaperSwitcher& switcher_;
    std::function<void()> on_closed_;
    MenuHooks hooks_;
    GtkWindow* window_ = nullptr;
    GtkWidget* layout_ = nullptr;
    GtkWidget* buttons_[3]{};
    GtkWidget* label_ = nullptr;
    GtkWidget* input_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* origin_item_ = nullptr;
    // The first picture kept: where it went, said once the copy is made.
    KeptPicture kept_;
    std::optional<GdkPoint> corner_;
    GdkPoint closed_at_{};
    // Design units (pixels at 96 DPI) to the toolkit's pixels.
    double factor_ = 1;
    // The window was closed while a picture was being fetched.
    bool close_pending_ = false;
    bool busy_ = false;
    // Shows the category again once a failure has been said.
    guint failure_timer_ = 0;
    // Last: joined first as the window goes.
    BackgroundTask work_;
};

}  // namespace wallpaper
