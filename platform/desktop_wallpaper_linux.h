#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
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
    // Where XDG_CURRENT_DESKTOP is empty or names nothing known, the desktop
    // is looked for in these, in this order.
    std::string session_desktop = {};  // XDG_SESSION_DESKTOP
    std::string desktop_session = {};  // DESKTOP_SESSION (a name or a .desktop path)
    std::string gdm_session = {};      // GDMSESSION

    static DesktopSession from_environment();
    // The desktop's name as the session gives it ("Hyprland"); empty for none.
    std::string desktop_name() const;
};

// No way to set the wallpaper applies to this session, or every way tried
// failed. what() says so in Chinese for the user.
class DesktopSetterError : public std::runtime_error {
public:
    DesktopSetterError(const std::string& what, std::string desktop, bool none_applies)
        : std::runtime_error(what), desktop_(std::move(desktop)), none_applies_(none_applies) {}
    // The desktop found, as the session names it; empty when it names none.
    const std::string& desktop() const noexcept { return desktop_; }
    // True when the program has no way for this desktop at all.
    bool none_applies() const noexcept { return none_applies_; }

private:
    std::string desktop_;
    bool none_applies_;
};

// The desktops the program can set the wallpaper of, for the user.
inline constexpr const char* supported_desktops =
    "GNOME、Budgie、Unity、KDE Plasma、XFCE、Cinnamon、MATE、sway，以及只有窗口管理器（如 i3、"
    "Openbox）的 X11 会话";

// The setters to try, in order: the ones the desktop names, then the ones the
// session can take whatever its desktop (sway's socket, an X display without
// Wayland). Empty when nothing applies.
std::vector<DesktopSetter> desktop_setters(const DesktopSession& session);

// A short name, for messages and tests.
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
