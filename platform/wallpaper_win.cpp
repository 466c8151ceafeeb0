#include <windows.h>

#include <string>

#include "platform/wallpaper.h"
#include "platform/win_text.h"

namespace wallpaper {

void set_desktop_wallpaper(const std::string& path) {
    const std::wstring wide = to_utf16(path);
    // No SPIF_UPDATEINIFILE / SPIF_SENDCHANGE: the running desktop only. The
    // answer is ignored on purpose: a file the desktop cannot show leaves the
    // old wallpaper, and the program carries on with the next picture.
    SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<wchar_t*>(wide.c_str()), 0);
}

}  // namespace wallpaper
