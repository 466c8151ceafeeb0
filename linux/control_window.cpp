#include "linux/control_window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "linux/picture_origin.h"
#include "linux/style_sheet.h"
#include "linux/window_look.h"
#include "platform/file_steps.h"
#include "switcher/checks/service_check.h"
#include "switcher/cycle/trouble_text.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {
namespace {

// Every figure below is a design unit: a pixel at 96 DPI, as on Windows.
constexpr int client_width = 218, client_height = 55;
constexpr int row_height = 25;
// Room a caption needs beside its characters: the control's border and the
// space inside it.
constexpr int padding = 8;

struct ButtonLook {
    const char* text;
    const char* css_class;
    int chars;  // width in average characters of the font
    int x, y;
    int limit;  // where the next control in its row starts; 0: none
};

constexpr ButtonLook button_looks[3] = {
    {type_caption, "type", 8, 0, 0, 63},
    {next_caption, "next", 22, 63, 0, 0},
    {stop_caption, "stop", 8, 0, 30, 85},
};
constexpr int label_x = 85, label_y = 30;
constexpr int input_x = 153, input_y = 30, input_chars = 20;

// One style sheet for the program's window; the theme keeps everything else.
constexpr const char* control_window_style = R"(
.wallpaper-switcher button { padding: 0 2px; min-height: 0; min-width: 0; }
.wallpaper-switcher button.type label { color: #00f235; }
.wallpaper-switcher button.next label { color: #0000ff; }
.wallpaper-switcher button.stop label { color: #ff0000; }
.wallpaper-switcher label.category { color: #9e3dff; }
.wallpaper-switcher label.category.trouble { color: #d01010; }
.wallpaper-switcher entry.interval { color: #ffaf0a; min-height: 0; padding: 0 2px; }
.wallpaper-switcher button:disabled label { color: #9a9a9a; }
.wallpaper-switcher entry.interval:disabled { color: #9a9a9a; }
)";

// How long the label says why " 下一张>> " brought no picture.
constexpr guint failure_shown_ms = 4000;

// What the window's tooltip says of the menu.
constexpr const char* more_tooltip =
    "右键点窗口（输入框以外的地方），或按 Shift+F10、菜单键，有更多功能：上一张、收藏这张、"
    "不要这张、最近的壁纸…、退出等";
// The guide, as the project publishes it.
constexpr const char* guide_link =
    "https://github.com/vemrak/wallpaper-switcher/blob/main/README.zh-CN.md";
constexpr const char* kept_title = "收藏这张";

void add_class(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

}  // namespace

ControlWindow::ControlWindow(GtkApplication* application, WallpaperSwitcher& switcher,
                             std::optional<GdkPoint> corner, std::function<void()> on_closed,
                             MenuHooks hooks)
    : switcher_(switcher),
      on_closed_(std::move(on_closed)),
      hooks_(std::move(hooks)),
      corner_(corner) {
    GtkWidget* window = gtk_application_window_new(application);
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, window_title);
    gtk_window_set_resizable(window_, FALSE);
    add_class(window, "wallpaper-switcher");
    add_style_sheet(window, control_window_style);

    // A layout clips what lies past its size: the interval field and the
    // second button run past the window's right edge, as on Windows.
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), layout_);
    for (int i = 0; i < 3; ++i) {
        buttons_[i] = gtk_button_new_with_label(button_looks[i].text);
        add_class(buttons_[i], button_looks[i].css_class);
        gtk_widget_set_focus_on_click(buttons_[i], FALSE);
        gtk_layout_put(GTK_LAYOUT(layout_), buttons_[i], 0, 0);
    }
    g_signal_connect(buttons_[0], "clicked", G_CALLBACK(on_type), this);
    g_signal_connect(buttons_[1], "clicked", G_CALLBACK(on_next), this);
    g_signal_connect(buttons_[2], "clicked", G_CALLBACK(on_stop), this);

    label_ = gtk_label_new(nullptr);
    add_class(label_, "category");
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(label_), 0);
    gtk_layout_put(GTK_LAYOUT(layout_), label_, 0, 0);

    input_ = gtk_entry_new();
    add_class(input_, "interval");
    gtk_entry_set_width_chars(GTK_ENTRY(input_), 1);
    gtk_entry_set_text(GTK_ENTRY(input_), switcher_.interval_text().c_str());
    gtk_layout_put(GTK_LAYOUT(layout_), input_, 0, 0);
    g_signal_connect(input_, "changed", G_CALLBACK(on_interval_changed), this);

    menu_ = gtk_menu_new();
    struct Item {
        const char* text;
        void (*chosen)(ControlWindow& window);
    };
    static constexpr Item items[] = {
        {"上一张", [](ControlWindow& window) { window.previous(); }},
        {"收藏这张", [](ControlWindow& window) { window.keep(); }},
        {"不要这张", [](ControlWindow& window) { window.refuse(); }},
        {"最近的壁纸…",
         [](ControlWindow& window) {
             if (window.hooks_.open_history) window.hooks_.open_history();
         }},
        {nullptr, nullptr},
        {"图片出处",
         [](ControlWindow& window) {
             show_picture_origin(window.window_, window.switcher_.origin());
         }},
        {"图片来源…",
         [](ControlWindow& window) {
             if (window.hooks_.open_sources) window.hooks_.open_sources();
         }},
        {"打开图片文件夹", [](ControlWindow& window) { window.open_picture_folder(); }},
        {"使用说明", [](ControlWindow& window) { window.open_guide(); }},
        {nullptr, nullptr},
        {"退出",
         [](ControlWindow& window) {
             if (window.hooks_.quit) window.hooks_.quit();
         }},
    };
    for (const Item& item : items) {
        if (!item.text) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
        g_object_set_data(G_OBJECT(entry), "wallpaper-item", const_cast<Item*>(&item));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                             const auto* item = static_cast<const Item*>(
                                 g_object_get_data(G_OBJECT(chosen), "wallpaper-item"));
                             item->chosen(*static_cast<ControlWindow*>(self));
                         }),
                         this);
        if (std::string_view(item.text) == "图片出处") origin_item_ = entry;
    }
    gtk_widget_show_all(menu_);
    // Gone with the window.
    gtk_menu_attach_to_widget(GTK_MENU(menu_), window, nullptr);
    // A right-click anywhere but the field, which has its own menu.
    gtk_widget_add_events(layout_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(layout_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(window, "popup-menu", G_CALLBACK(on_popup_menu), this);
    // The label's tooltip is the picture's origin; the other controls of
    // its row say what the right button brings. (A tooltip opens below the
    // pointer: one on the top row's buttons would hide the label, which says
    // what a click did.)
    gtk_widget_set_tooltip_text(buttons_[2], more_tooltip);
    gtk_widget_set_tooltip_text(input_, more_tooltip);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), this);

    lay_out();
    show_origin();
    gtk_widget_realize(window);
    // The whole window, frame and controls, 80 % opaque: on X11 the window
    // manager's compositor reads it from _NET_WM_WINDOW_OPACITY, which GTK
    // sets only on a realized window.
    gtk_widget_set_opacity(window, opacity);
    place();
    gtk_widget_show_all(window);
    // No control has the focus at first: a key press goes nowhere until the
    // user picks a control.
    gtk_window_set_focus(window_, nullptr);
}

ControlWindow::~ControlWindow() {
    if (window_) {
        // Closing it from here is no close by the user.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        window_ = nullptr;
    }
    // Only when the program ends during a fetch, work_ then waits: the
    // picture still gets saved and applied whole, and the wait is bounded by
    // the fetch's time limit.
    if (failure_timer_) g_source_remove(failure_timer_);
}

void ControlWindow::lay_out() {
    // Desktops that scale by the font's DPI (KDE, XFCE, Xft.dpi) rather than
    // by whole pixels; GTK's own scale factor (GDK_SCALE, GNOME's 200 %)
    // comes on top of this, in GTK's hands.
    const double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(layout_));
    factor_ = resolution > 0 ? resolution / 96.0 : 1.0;
    const auto scaled = [this](double units) {
        return static_cast<int>(std::lround(units * factor_));
    };

    PangoFontMetrics* metrics =
        pango_context_get_metrics(gtk_widget_get_pango_context(buttons_[0]), nullptr, nullptr);
    const int char_width = pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE;
    const int font_height =
        (pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) /
        PANGO_SCALE;
    pango_font_metrics_unref(metrics);

    gtk_widget_set_size_request(layout_, scaled(client_width), scaled(client_height));
    gtk_layout_set_size(GTK_LAYOUT(layout_), static_cast<guint>(scaled(client_width)),
                        static_cast<guint>(scaled(client_height)));
    const int row = scaled(row_height);
    const int button_height = std::min(font_height + scaled(padding), row);
    for (int i = 0; i < 3; ++i) {
        const ButtonLook& look = button_looks[i];
        int width = button_looks[i].chars * char_width + scaled(padding);
        // It ends where the next control in its row begins.
        if (look.limit > 0) width = std::min(width, scaled(look.limit - look.x));
        gtk_widget_set_size_request(buttons_[i], width, button_height);
        gtk_layout_move(GTK_LAYOUT(layout_), buttons_[i], scaled(look.x), scaled(look.y));
    }
    gtk_layout_move(GTK_LAYOUT(layout_), label_, scaled(label_x), scaled(label_y));
    gtk_widget_set_size_request(input_, input_chars * char_width + scaled(padding),
                                std::min(font_height + scaled(6), row));
    gtk_layout_move(GTK_LAYOUT(layout_), input_, scaled(input_x), scaled(input_y));
    show_label();
}

void ControlWindow::show_label() {
    if (failure_timer_) {
        g_source_remove(failure_timer_);
        failure_timer_ = 0;
    }
    gtk_widget_show(input_);
    show_label_text(switcher_.label_text());
    show_origin();
}

void ControlWindow::show_label_text(const std::string& text, bool wide) {
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
    // As wide as its text, up to the field.
    PangoLayout* measure = gtk_widget_create_pango_layout(label_, text.c_str());
    int width = 0, height = 0;
    pango_layout_get_pixel_size(measure, &width, &height);
    g_object_unref(measure);
    const int room =
        static_cast<int>(std::lround(((wide ? client_width : input_x) - label_x) * factor_));
    gtk_widget_set_size_request(label_, std::min(width, room), height);
}

void ControlWindow::show_origin() {
    // While the label says something else, its tooltip says the same in full.
    if (!window_ || busy_ || failure_timer_) return;
    const SwitchTrouble trouble = switcher_.trouble();
    GtkStyleContext* style = gtk_widget_get_style_context(label_);
    if (trouble.told()) {
        // Until a cycle succeeds: the category, why, in another colour.
        const TroubleText text = trouble_text(trouble.why, trouble.showing_cached);
        gtk_style_context_add_class(style, "trouble");
        show_label_text(trouble_label(switcher_.label_text(), text));
        gtk_widget_set_tooltip_text(label_, text.full.c_str());
        return;
    }
    gtk_style_context_remove_class(style, "trouble");
    show_label_text(switcher_.label_text());
    const std::string caption = switcher_.origin().caption;
    gtk_widget_set_tooltip_text(label_, caption.empty() ? nullptr : caption.c_str());
}

void ControlWindow::pop_up_menu(const GdkEvent* click) {
    gtk_widget_set_sensitive(origin_item_, !switcher_.origin().link.empty());
    if (click) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu_), click);
    } else {
        gtk_menu_popup_at_widget(GTK_MENU(menu_), label_, GDK_GRAVITY_SOUTH_WEST,
                                 GDK_GRAVITY_NORTH_WEST, nullptr);
    }
}

gboolean ControlWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* window = static_cast<ControlWindow*>(self);
    if (window->busy_) return TRUE;  // no input while a picture is fetched
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) return FALSE;
    window->pop_up_menu(reinterpret_cast<GdkEvent*>(event));
    return TRUE;
}

gboolean ControlWindow::on_popup_menu(GtkWidget*, gpointer self) {
    // Shift+F10 or the menu key.
    auto* window = static_cast<ControlWindow*>(self);
    if (!window->busy_) window->pop_up_menu(nullptr);
    return TRUE;
}

void ControlWindow::place() {
    GtkWidget* window = GTK_WIDGET(window_);
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!GDK_IS_X11_DISPLAY(display)) return;
    GdkWindow* surface = gtk_widget_get_window(window);
    // GTK's coordinates are the screen's pixels divided by its scale factor;
    // the corner is a screen pixel, as on Windows.
    const int scale = std::max(1, gdk_window_get_scale_factor(surface));
    const int x = corner_ ? corner_->x : window_corner_x / scale;
    const int y = corner_ ? corner_->y : window_corner_y / scale;
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    // The window is as large as its content asks (it cannot be resized); its
    // current size may lag behind while the X server catches up. The frame
    // adds what the window manager puts around it, once it has.
    GtkRequisition size{};
    gtk_widget_get_preferred_size(window, nullptr, &size);
    GdkRectangle outer{};
    gdk_window_get_frame_extents(surface, &outer);
    const int width = size.width + std::max(0, outer.width - gdk_window_get_width(surface));
    const int height = size.height + std::max(0, outer.height - gdk_window_get_height(surface));
    // Moved the least distance that brings it wholly inside the work area;
    // when larger than that, its top-left part (the title bar) stays on it.
    const int at_x = std::max(std::min(x, work.x + work.width - width), work.x);
    const int at_y = std::max(std::min(y, work.y + work.height - height), work.y);
    gtk_window_move(window_, at_x, at_y);
}

void ControlWindow::on_type(GtkButton*, gpointer self) {
    auto* window = static_cast<ControlWindow*>(self);
    window->switcher_.change_type();
    window->show_label();
}

void ControlWindow::on_next(GtkButton*, gpointer self) {
    static_cast<ControlWindow*>(self)->fetch_next_picture();
}

void ControlWindow::set_busy(bool busy) {
    busy_ = busy;
    // Drawn disabled (grey captions) and taking no input; the label stays in
    // its colour to say what happens.
    for (GtkWidget* button : buttons_) gtk_widget_set_sensitive(button, !busy);
    gtk_widget_set_sensitive(input_, !busy);
}

void ControlWindow::work_busy(std::function<void()> work, const char* failed_text,
                              std::function<void()> then) {
    if (busy_ || work_.busy()) return;
    // The controls wait for the picture (up to the fetch's time limit) and
    // take no input, while the window goes on drawing itself and answering
    // the desktop, which would otherwise offer to end a program that seems
    // hung.
    if (failure_timer_) {
        g_source_remove(failure_timer_);
        failure_timer_ = 0;
    }
    set_busy(true);
    show_label_text(busy_text);
    gtk_widget_set_tooltip_text(label_, nullptr);
    const bool started = work_.start(
        std::move(work), [this, failed_text, then = std::move(then)](std::exception_ptr failure) {
            work_done(failure, failed_text, then);
        });
    if (!started) {
        // No thread to work with: the click does nothing.
        set_busy(false);
        show_label();
    }
}

void ControlWindow::work_done(std::exception_ptr failure, const char* failed_text,
                              const std::function<void()>& then) {
    if (!window_) return;
    if (close_pending_) {
        gtk_widget_destroy(GTK_WIDGET(window_));
        return;
    }
    set_busy(false);
    if (!failure) {
        show_label();
        if (then) then();
        return;
    }
    // The current picture stays; the label says why for a while, and the
    // journal too, as for the desktop's failures.
    const FailureReason reason = failure_reason(failure);
    std::fprintf(stderr, "%s%s\n", failed_text, reason.full.c_str());
    say_for_a_while(failed_text + reason.brief, failed_text + reason.full);
}

void ControlWindow::say_for_a_while(const std::string& brief, const std::string& full) {
    if (failure_timer_) g_source_remove(failure_timer_);
    gtk_widget_hide(input_);
    show_label_text(brief, true);
    gtk_widget_set_tooltip_text(label_, full.c_str());
    failure_timer_ = g_timeout_add(
        failure_shown_ms,
        [](gpointer data) {
            auto* shown = static_cast<ControlWindow*>(data);
            shown->failure_timer_ = 0;
            shown->show_label();
            return gboolean{G_SOURCE_REMOVE};
        },
        this);
}

void ControlWindow::fetch_next_picture() {
    work_busy([this] { switcher_.change_next(); }, failed_prefix);
}

void ControlWindow::previous() {
    work_busy([this] { switcher_.previous(); }, failed_prefix);
}

void ControlWindow::refuse() {
    // Refused at once; the next picture comes as from " 下一张>> ".
    work_busy([this] { switcher_.refuse(true); }, failed_prefix);
}

void ControlWindow::keep() {
    work_busy([this] { kept_ = switcher_.keep(); }, "没有收藏：",
              [this] {
                  if (!kept_.folder_made) {
                      say_for_a_while("已收藏", "已收藏到 " + kept_.path);
                      return;
                  }
                  // The first time: where the favourites are.
                  const std::string text =
                      "已把桌面上的这张图片收藏到 " + kept_.path + "\n\n收藏的图片都放在文件夹 " +
                      switcher_.favourites_folder() + " 里，本程序不会删除它们。";
                  GtkWidget* box =
                      gtk_message_dialog_new(window_, GtkDialogFlags{}, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
                  gtk_window_set_title(GTK_WINDOW(box), kept_title);
                  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
                  gtk_widget_show_all(box);
              });
}

void ControlWindow::open_picture_folder() {
    show_folder(switcher_.filepath().substr(0, switcher_.filepath().rfind('/')));
}

void ControlWindow::open_guide() { open_web_page(window_, guide_link); }

void ControlWindow::on_stop(GtkButton*, gpointer self) {
    static_cast<ControlWindow*>(self)->switcher_.stop();
}

void ControlWindow::on_interval_changed(GtkEditable* field, gpointer self) {
    static_cast<ControlWindow*>(self)->switcher_.set_interval_text(
        gtk_entry_get_text(GTK_ENTRY(field)));
}

GdkPoint ControlWindow::corner() const {
    GdkPoint at = closed_at_;
    if (window_) gtk_window_get_position(window_, &at.x, &at.y);
    return at;
}

gboolean ControlWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<ControlWindow*>(self);
    if (!window->work_.busy()) return FALSE;
    // Closed once the picture being fetched is on the desktop, as on
    // Windows: the notice comes after the picture, the window stays drawn
    // meanwhile, and its end never has to wait for the fetch on GTK's
    // thread.
    window->close_pending_ = true;
    return TRUE;
}

void ControlWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<ControlWindow*>(self);
    window->closed_at_ = window->corner();
    window->window_ = nullptr;
    if (window->failure_timer_) {
        g_source_remove(window->failure_timer_);
        window->failure_timer_ = 0;
    }
    if (window->on_closed_) window->on_closed_();
}

gboolean ControlWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
    // Now the window manager's frame is known: the window is placed again
    // with it, once.
    auto* window = static_cast<ControlWindow*>(self);
    g_signal_handlers_disconnect_by_func(window->window_, reinterpret_cast<gpointer>(on_map), self);
    window->place();
    return FALSE;
}

}  // namespace wallpaper
