#include "linux/style_sheet.h"

#include <map>
#include <utility>

namespace wallpaper {

void add_style_sheet(GtkWidget* widget, const char* sheet) {
    // Keyed by the sheet and the screen: each is added to a screen once.
    static std::map<std::pair<const char*, GdkScreen*>, GtkCssProvider*> added;
    GdkScreen* screen = gtk_widget_get_screen(widget);
    GtkCssProvider*& provider = added[{sheet, screen}];
    if (provider) return;
    provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, sheet, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace wallpaper
