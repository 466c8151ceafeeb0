#pragma once

#include <filesystem>
#include <string>
#include <vector>

// How the Linux build reaches each desktop's wallpaper. set_desktop_wallpaper
// (platform/wallpaper.h) tries the setters that desktop_setters() chooses, in
// order, until one succeeds.
namespace wallpaper {

enum class DesktopSetter {
    gnome,     // GNOME, Budgie, Unity, Pantheon: org.gnome.desktop.background
    cinnamon,  // org.cinnamon.desktop.background
    mate,      // org.mate.background
    kde,       // plasma-apply-wallpaperimage, else the Plasma shell's script call
    xfce,      // xfconf: every /backdrop/screen*/monitor*/workspace*/last-image
    sway,      // swaymsg output * bg FILE fill
    x11_root,  // the X root window's pixmap
};

// What the session tells about itself through its environment.
struct DesktopSession {
    std::string current_desktop;  // XDG_CURRENT_DESKTOP, e.g. "ubuntu:GNOME"
    std::string session_type;     // XDG_SESSION_TYPE: "x11", "wayland", ...
    std::string display;          // DISPLAY
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string swaysock;         // SWAYSOCK

    static DesktopSession from_environment();
};

// The setters to try, in order: the ones the desktop names, then the ones the
// session can take whatever its desktop (sway's socket, an X display without
// Wayland). Empty when nothing applies.
std::vector<DesktopSetter> desktop_setters(const DesktopSession& session);

// A short English name, for messages and tests.
const char* setter_name(DesktopSetter setter);

// Makes `file` the wallpaper through `setter`; throws std::runtime_error
// saying why it could not.
void set_wallpaper_with(DesktopSetter setter, const std::string& file);

// The name under which the desktops that keep a file name are handed the
// picture at `file`: one of two copies beside it, in turn (a desktop that is
// told the name it already shows does not read the file again). The older of
// the two is rewritten, so the turn survives a restart of the program. With
// `into`, the copies are made in that folder instead.
std::string alternate_copy(const std::string& file, const std::filesystem::path& into = {});

// The JavaScript the Plasma shell runs to show `file` on every desktop.
std::string plasma_script(const std::string& file);

}  // namespace wallpaper
