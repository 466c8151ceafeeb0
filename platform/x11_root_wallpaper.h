#pragma once

#include <string>

namespace wallpaper {

// Paints the picture at `path` over the whole X screen, scaled to cover it
// (cropped evenly where the proportions differ), as the root window's
// background. The pixmap outlives this call: it is kept by the X server and
// published in the root's _XROOTPMAP_ID and ESETROOT_PMAP_ID properties, where
// desktop programs and translucent terminals look for it; the pixmap this
// replaces is freed. `display` is an X display name; empty means $DISPLAY.
// Throws std::runtime_error naming the step that failed.
void set_x11_root_wallpaper(const std::string& path, const std::string& display = {});

}  // namespace wallpaper
