#include <stdexcept>

#include "platform/wallpaper.h"

namespace wallpaper {

// The Linux build serves the tests and benchmarks of the portable core, which
// always inject their own wallpaper call; there is no desktop to change here.
void set_desktop_wallpaper(const std::string&) {
    throw std::logic_error("setting the desktop wallpaper is supported on Windows only");
}

}  // namespace wallpaper
