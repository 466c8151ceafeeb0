#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/desktop_wallpaper_linux.h"
#include "platform/run_command.h"
#include "platform/wallpaper.h"
#include "platform/x11_root_wallpaper.h"

namespace wallpaper {
namespace fs = std::filesystem;
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

void add_once(std::vector<DesktopSetter>& setters, DesktopSetter setter) {
    if (std::find(setters.begin(), setters.end(), setter) == setters.end()) {
        setters.push_back(setter);
    }
}

std::string file_uri(const std::string& file) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
        const std::string why = error ? error->message : "not an absolute path";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot make a URI of \"" + file + "\": " + why);
    }
    std::string result = uri;
    g_free(uri);
    return result;
}

// Runs one setting program; throws with its own words when it fails.
void run_setting(const std::vector<std::string>& argv) {
    const CommandResult result = run_command(argv);
    if (result.exit_code != 0) {
        std::string output = result.output;
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
            output.pop_back();
        }
        throw std::runtime_error("\"" + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") +
                                 "\" failed (exit code " + std::to_string(result.exit_code) +
                                 (output.empty() ? "" : "): " + output) +
                                 (output.empty() ? ")" : ""));
    }
}

// gsettings answers with its exit code when the schema or key is missing.
void set_gsettings(const std::string& schema, const std::string& key, const std::string& value) {
    run_setting({"gsettings", "set", schema, key, value});
}

// gsettings takes a value in GVariant text form: a quoted string.
std::string gvariant_string(const std::string& text) {
    // The new value is floating: taken here, so that the unref frees it.
    GVariant* value = g_variant_ref_sink(g_variant_new_string(text.c_str()));
    gchar* quoted = g_variant_print(value, FALSE);
    g_variant_unref(value);
    std::string result = quoted;
    g_free(quoted);
    return result;
}

void set_gnome(const std::string& file) {
    const std::string uri = gvariant_string(file_uri(alternate_copy(file)));
    set_gsettings("org.gnome.desktop.background", "picture-uri", uri);
    // GNOME 42 and later show this one under the dark style; older versions
    // have no such key, which is no failure once the first key is set.
    try {
        set_gsettings("org.gnome.desktop.background", "picture-uri-dark", uri);
    } catch (const std::exception&) {
    }
}

void set_cinnamon(const std::string& file) {
    set_gsettings("org.cinnamon.desktop.background", "picture-uri",
                  gvariant_string(file_uri(alternate_copy(file))));
}

void set_mate(const std::string& file) {
    set_gsettings("org.mate.background", "picture-filename", gvariant_string(alternate_copy(file)));
}

void set_kde(const std::string& file) {
    const std::string copy = alternate_copy(file);
    // Plasma 5.24 and later have the tool; older ones only the script call.
    if (program_in_path("plasma-apply-wallpaperimage")) {
        run_setting({"plasma-apply-wallpaperimage", copy});
        return;
    }
    run_setting({"dbus-send", "--session", "--dest=org.kde.plasmashell", "--type=method_call",
                 "--print-reply", "/PlasmaShell", "org.kde.PlasmaShell.evaluateScript",
                 "string:" + plasma_script(copy)});
}

void set_xfce(const std::string& file) {
    const CommandResult listed = run_command({"xfconf-query", "-c", "xfce4-desktop", "-l"});
    if (listed.exit_code != 0) {
        throw std::runtime_error("xfconf-query cannot list the XFCE desktop settings: " +
                                 listed.output);
    }
    // Every monitor and workspace xfdesktop has set up keeps its own picture.
    static const GRegex* const last_image =
        g_regex_new("^/backdrop/screen[0-9]+/[^/]+/workspace[0-9]+/last-image$", G_REGEX_OPTIMIZE,
                    GRegexMatchFlags{}, nullptr);
    const std::string copy = alternate_copy(file);
    int set = 0;
    for (const std::string& property : split(listed.output, '\n')) {
        if (!g_regex_match(last_image, property.c_str(), GRegexMatchFlags{}, nullptr)) continue;
        run_setting({"xfconf-query", "-c", "xfce4-desktop", "-p", property, "-s", copy});
        ++set;
    }
    if (set == 0) {
        throw std::runtime_error(
            "the XFCE desktop has no /backdrop/screen*/monitor*/workspace*/last-image setting yet "
            "(is xfdesktop running?)");
    }
}

// True for a path that neither a command line nor wordexp can read as more
// than a file name.
bool plain_path(const std::string& path) {
    return !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return g_ascii_isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
    });
}

// A folder of plain name for the copies sway is given: the session's runtime
// folder, else one of this user's under /tmp.
fs::path sway_copy_folder() {
    std::string base = environment("XDG_RUNTIME_DIR");
    fs::path folder = base + "/wallpaper-switcher";
    if (base.empty() || base.front() != '/' || !plain_path(folder.string())) {
        folder = "/tmp/wallpaper-switcher-" + std::to_string(::getuid());
    }
    std::error_code ec;
    if (fs::create_directory(folder, ec)) {
        // swaybg, not this program, opens the picture.
        fs::permissions(folder,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid()) {
        throw std::runtime_error("没有可用的文件夹存放给 sway 的图片：" + folder.string());
    }
    return folder;
}

void set_sway(const std::string& file) {
    // sway expands the path of "output * bg" with wordexp, command
    // substitution included, and no quoting survives swaymsg's own splitting
    // of the command line. So sway is only ever given a copy under a name
    // made of letters, digits and "/._-", whatever the picture folder is
    // called.
    const std::string copy = alternate_copy(file, sway_copy_folder());
    if (!plain_path(copy)) throw std::runtime_error("给 sway 的图片路径不安全：" + copy);
    run_setting({"swaymsg", "output", "*", "bg", copy, "fill"});
}

}  // namespace

DesktopSession DesktopSession::from_environment() {
    return {environment("XDG_CURRENT_DESKTOP"), environment("XDG_SESSION_TYPE"),
            environment("DISPLAY"), environment("WAYLAND_DISPLAY"), environment("SWAYSOCK")};
}

std::vector<DesktopSetter> desktop_setters(const DesktopSession& session) {
    std::vector<DesktopSetter> setters;
    for (const std::string& name : split(lower(session.current_desktop), ':')) {
        if (name == "gnome" || name == "gnome-classic" || name == "gnome-flashback" ||
            name == "ubuntu" || name == "budgie" || name == "unity" || name == "pantheon") {
            add_once(setters, DesktopSetter::gnome);
        } else if (name == "x-cinnamon" || name == "cinnamon") {
            add_once(setters, DesktopSetter::cinnamon);
        } else if (name == "mate") {
            add_once(setters, DesktopSetter::mate);
        } else if (name == "kde") {
            add_once(setters, DesktopSetter::kde);
        } else if (name == "xfce") {
            add_once(setters, DesktopSetter::xfce);
        } else if (name == "sway") {
            add_once(setters, DesktopSetter::sway);
        }
    }
    if (!session.swaysock.empty()) add_once(setters, DesktopSetter::sway);
    // The root window shows only on an X desktop that draws no picture of its
    // own: not under one of the desktops above (their own setting failing is
    // no reason to paint behind them), and not under Wayland, XWayland's
    // DISPLAY included.
    const bool wayland = !session.wayland_display.empty() || session.session_type == "wayland";
    if (setters.empty() && !session.display.empty() && !wayland) {
        setters.push_back(DesktopSetter::x11_root);
    }
    return setters;
}

const char* setter_name(DesktopSetter setter) {
    switch (setter) {
        case DesktopSetter::gnome:
            return "GNOME";
        case DesktopSetter::cinnamon:
            return "Cinnamon";
        case DesktopSetter::mate:
            return "MATE";
        case DesktopSetter::kde:
            return "KDE Plasma";
        case DesktopSetter::xfce:
            return "XFCE";
        case DesktopSetter::sway:
            return "sway";
        case DesktopSetter::x11_root:
            return "X11 root window";
    }
    return "?";
}

void set_wallpaper_with(DesktopSetter setter, const std::string& file) {
    switch (setter) {
        case DesktopSetter::gnome:
            return set_gnome(file);
        case DesktopSetter::cinnamon:
            return set_cinnamon(file);
        case DesktopSetter::mate:
            return set_mate(file);
        case DesktopSetter::kde:
            return set_kde(file);
        case DesktopSetter::xfce:
            return set_xfce(file);
        case DesktopSetter::sway:
            return set_sway(file);
        case DesktopSetter::x11_root:
            return set_x11_root_wallpaper(file);
    }
}

std::string alternate_copy(const std::string& file, const std::filesystem::path& into) {
    const fs::path path(file);
    const fs::path folder = into.empty() ? path.parent_path() : into;
    const std::string stem = path.stem().string(), extension = path.extension().string();
    const fs::path first = folder / (stem + "-1" + extension);
    const fs::path second = folder / (stem + "-2" + extension);
    std::error_code ec;
    const auto written = [&](const fs::path& p) {
        const auto time = fs::last_write_time(p, ec);
        return ec ? fs::file_time_type::min() : time;
    };
    const fs::path& target = written(first) <= written(second) ? first : second;
    // Written beside and moved into place, so a desktop that reads the name
    // meanwhile sees a whole picture.
    const fs::path part = target.string() + ".copy";
    fs::copy_file(path, part, fs::copy_options::overwrite_existing);
    fs::rename(part, target);
    // A copy of the same age as its twin would leave the turn undecided.
    fs::last_write_time(target, fs::file_time_type::clock::now());
    return target.string();
}

std::string plasma_script(const std::string& file) {
    // The file's URI goes into a JavaScript string: quotes and backslashes
    // are escaped, and a URI has no line breaks.
    std::string uri;
    for (const char c : file_uri(file)) {
        if (c == '"' || c == '\\') uri += '\\';
        uri += c;
    }
    return "var all = desktops();"
           "for (var i = 0; i < all.length; i++) {"
           " var d = all[i];"
           " d.wallpaperPlugin = \"org.kde.image\";"
           " d.currentConfigGroup = [\"Wallpaper\", \"org.kde.image\", \"General\"];"
           " d.writeConfig(\"Image\", \"" +
           uri +
           "\");"
           "}";
}

void set_desktop_wallpaper(const std::string& path) {
    const DesktopSession session = DesktopSession::from_environment();
    const std::vector<DesktopSetter> setters = desktop_setters(session);
    if (setters.empty()) {
        throw std::runtime_error(
            "无法设置桌面壁纸：不认识这个桌面（XDG_CURRENT_DESKTOP=\"" + session.current_desktop +
            "\"），也没有可用的 X11 显示。支持 GNOME、Budgie、Unity、KDE Plasma、XFCE、Cinnamon、"
            "MATE、sway 以及其他 X11 桌面。");
    }
    std::string failures;
    for (const DesktopSetter setter : setters) {
        try {
            set_wallpaper_with(setter, path);
            return;
        } catch (const std::exception& error) {
            failures += std::string("\n  ") + setter_name(setter) + ": " + error.what();
        }
    }
    throw std::runtime_error("无法设置桌面壁纸，试过的方式都失败了：" + failures);
}

}  // namespace wallpaper
