#pragma once

#include <gtk/gtk.h>

namespace wallpaper {

// Puts `sheet` (CSS, a string that lives as long as the program) over the
// theme for every window on `widget`'s screen; loaded once, however often
// it is asked for. GTK's thread only.
void add_style_sheet(GtkWidget* widget, const char* sheet);

}  // namespace wallpaper
