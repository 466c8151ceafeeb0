#include "linux/control_window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "linux/picture_origin.h"
#include "linux/style_sheet.h"
#include "linux/window_look.h"
#include "platform/desktop_wallpaper_linux.h"
#include "platform/file_steps.h"
#include "switcher/picture_source.h"
#include "switcher/service_check.h"
#include "switcher/trouble_text.h"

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
constexpr const char* style_sheet = R"(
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

// Why the next-picture button brought no picture: a few words for the
// label, and the whole of it for the label's tooltip.
struct FailureReason {
    std::string brief;
    std::string full;
};

// Called inside the handler of what the fetch threw.
FailureReason next_failure_reason() {
    try {
        throw;
    } catch (const DesktopSetterError& error) {
        return {"桌面不接受", error.what()};
    } catch (const SourceError& error) {
        return {error.what(), error.what()};
    } catch (const HttpStatusError& error) {
        const std::string status = "服务器回答 HTTP " + std::to_string(error.status());
        return {status, status + "，没有给出图片"};
    } catch (const NotAPictureError&) {
        return {"收到的不是图片", "收到的不是图片"};
    } catch (const HttpError& error) {
        std::string brief = "连接失败";
        switch (error.kind()) {
            case HttpFailure::name_not_found:
                brief = "找不到服务器";
                break;
            case HttpFailure::connection_refused:
                brief = "连接被拒绝";
                break;
            case HttpFailure::timed_out:
                brief = "超时";
                break;
            case HttpFailure::certificate:
                brief = "证书不受信任";
                break;
            case HttpFailure::other:
                break;
        }
        return {brief, failure_text(error.kind())};
    } catch (const FileError& error) {
        const std::string reason = error.reason();
        return {"保存失败", "保存图片失败" + (reason.empty() ? "" : "：" + reason)};
    } catch (const std::exception& error) {
        // The desktop setters' own words are Chinese.
        return {error.what(), error.what()};
    } catch (...) {
        return {"原因不明", "原因不明"};
    }
}

void add_class(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

}  // namespace

ControlWindow::ControlWindow(GtkApplication* application, WallpaperSwitcher& switcher,
                             std::optional<GdkPoint> corner, std::function<void()> on_closed,
                             std::function<void()> open_sources)
    : switcher_(switcher),
      on_closed_(std::move(on_closed)),
      open_sources_(std::move(open_sources)),
      corner_(corner) {
    GtkWidget* window = gtk_application_window_new(application);
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, window_title);
    gtk_window_set_resizable(window_, FALSE);
    add_class(window, "wallpaper-switcher");
    add_style_sheet(window, style_sheet);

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
    GtkWidget* sources_item = gtk_menu_item_new_with_label("图片来源…");
    origin_item_ = gtk_menu_item_new_with_label("图片出处");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sources_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), origin_item_);
    gtk_widget_show_all(menu_);
    // Gone with the window.
    gtk_menu_attach_to_widget(GTK_MENU(menu_), window, nullptr);
    g_signal_connect_swapped(sources_item, "activate", G_CALLBACK(+[](gpointer self) {
                                 auto* window = static_cast<ControlWindow*>(self);
                                 if (window->open_sources_) window->open_sources_();
                             }),
                             this);
    g_signal_connect_swapped(origin_item_, "activate", G_CALLBACK(+[](gpointer self) {
                                 auto* window = static_cast<ControlWindow*>(self);
                                 show_picture_origin(window->window_, window->switcher_.origin());
                             }),
                             this);
    // A right-click anywhere but the field, which has its own menu.
    gtk_widget_add_events(layout_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(layout_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(window, "popup-menu", G_CALLBACK(on_popup_menu), this);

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
    // Only when the program ends during a fetch: the picture still gets
    // saved and applied whole, and the wait is bounded by the fetch's time
    // limit. Its end, already queued by then, must not reach a window that
    // is gone.
    if (next_fetch_.joinable()) {
        next_fetch_.join();
        g_idle_remove_by_data(this);
    }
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
    if (trouble.failed_cycles >= cycles_before_telling) {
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

void ControlWindow::fetch_next_picture() {
    if (next_fetch_.joinable()) return;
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
    next_failure_.clear();
    try {
        next_fetch_ = std::thread([this] {
            try {
                switcher_.change_next();
            } catch (...) {
                // The current picture stays; the label says why for a while.
                const FailureReason reason = next_failure_reason();
                next_failure_ = reason.brief;
                next_failure_detail_ = reason.full;
                // Also in the journal, as the desktop's failures are.
                std::fprintf(stderr, "%s%s\n", failed_prefix, reason.full.c_str());
            }
            // Saved and applied: the rest happens on GTK's thread, which
            // joins this one first.
            g_idle_add(on_next_done, this);
        });
    } catch (const std::system_error&) {
        // No thread to fetch with: the click does nothing.
        set_busy(false);
        show_label();
    }
}

gboolean ControlWindow::on_next_done(gpointer self) {
    auto* window = static_cast<ControlWindow*>(self);
    window->next_fetch_.join();
    if (!window->window_) return G_SOURCE_REMOVE;
    if (window->close_pending_) {
        gtk_widget_destroy(GTK_WIDGET(window->window_));
        return G_SOURCE_REMOVE;
    }
    window->set_busy(false);
    if (window->next_failure_.empty()) {
        window->show_label();
        return G_SOURCE_REMOVE;
    }
    // In brief over the field's place, whole in the label's tooltip; then
    // the category and the field again.
    gtk_widget_hide(window->input_);
    window->show_label_text(failed_prefix + window->next_failure_, true);
    const std::string said = failed_prefix + window->next_failure_detail_;
    gtk_widget_set_tooltip_text(window->label_, said.c_str());
    window->failure_timer_ = g_timeout_add(
        failure_shown_ms,
        [](gpointer data) {
            auto* shown = static_cast<ControlWindow*>(data);
            shown->failure_timer_ = 0;
            shown->show_label();
            return gboolean{G_SOURCE_REMOVE};
        },
        window);
    return G_SOURCE_REMOVE;
}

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
    if (!window->next_fetch_.joinable()) return FALSE;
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
