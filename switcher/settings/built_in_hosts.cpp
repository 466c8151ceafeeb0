// The hosts this build names, and whether its categories start on the public
// sources. Nothing else lives here: a test program that fetches from this
// machine links its own definitions of these two ahead of the library, and
// the library's copy is then never linked in.
#include "switcher/settings/service_hosts.h"
#include "switcher/settings/source_settings.h"

#if !defined(WALLPAPER_HOST_A) || !defined(WALLPAPER_PUBLIC_SOURCES)
#error "WALLPAPER_HOST_A, _B, _C and WALLPAPER_PUBLIC_SOURCES must be set by the build"
#endif

namespace wallpaper {

ServiceHostNames built_in_hosts() { return {WALLPAPER_HOST_A, WALLPAPER_HOST_B, WALLPAPER_HOST_C}; }

bool built_with_public_sources() { return WALLPAPER_PUBLIC_SOURCES != 0; }

}  // namespace wallpaper
