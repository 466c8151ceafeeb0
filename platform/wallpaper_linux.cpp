#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/desktop_wallpaper_linux.h"
#include "platform/file_steps.h"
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
        const std::string why = error ? error->message : "不是绝对路径";
        if (error) g_error_free(error);
        throw std::runtime_error("无法把“" + file + "”写成文件网址：" + why);
    }
    std::string result = uri;
    g_free(uri);
    return result;
}

// Runs one setting program; throws when it fails, with what it said.
void run_setting(const std::vector<std::string>& argv) {
    const CommandResult result = run_command(argv);
    if (result.exit_code != 0) {
        std::string output = result.output;
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
            output.pop_back();
        }
        const std::string command = argv[0] + (argv.size() > 1 ? " " + argv[1] : "");
        const std::string ended = result.exit_code < 0
                                      ? "被信号终止"
                                      : "以退出码 " + std::to_string(result.exit_code) + " 结束";
        throw std::runtime_error("命令“" + command + "”没有成功（" + ended + "）" +
                                 (output.empty() ? "" : "，它的输出：" + output));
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
    // have no such key, which is no failure once the first key is set. Any
    // other failure is one.
    const CommandResult has_dark =
        run_command({"gsettings", "range", "org.gnome.desktop.background", "picture-uri-dark"});
    if (has_dark.exit_code == 0) {
        set_gsettings("org.gnome.desktop.background", "picture-uri-dark", uri);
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

// The number of workspaces xfwm4 keeps; 0 when it cannot be read.
int xfce_workspace_count() {
    try {
        const CommandResult count =
            run_command({"xfconf-query", "-c", "xfwm4", "-p", "/general/workspace_count"});
        if (count.exit_code != 0) return 0;
        const int n = std::atoi(count.output.c_str());
        // xfwm4 offers at most 32.
        return n > 0 && n <= 32 ? n : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// True for a path that neither a command line nor wordexp can read as more
// than a file name.
bool plain_path(const std::string& path) {
    return !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return g_ascii_isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
    });
}

// Makes `folder` this user's alone (0700), or checks that it is; throws,
// saying why in Chinese, when it exists with another owner, is no folder
// (a link, a file), or others may write in it.
void private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("无法创建文件夹 " + folder.string() + "：" + g_strerror(errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throw std::runtime_error("无法读取文件夹 " + folder.string() + "：" + g_strerror(errno));
    }
    std::string refused;
    if (!S_ISDIR(info.st_mode)) {
        refused = "它不是文件夹（可能是别人放的链接或文件）";
    } else if (info.st_uid != ::geteuid()) {
        refused = "它属于另一个用户（用户编号 " + std::to_string(info.st_uid) + "）";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refused = "其他用户也能在里面写文件";
    }
    if (!refused.empty()) {
        throw std::runtime_error("不使用文件夹 " + folder.string() + "：" + refused + "。");
    }
    // An older version made it 0711.
    if ((info.st_mode & 0777) != 0700) ::chmod(folder.c_str(), 0700);
}

// The monitors lit on the X display, by the names xfdesktop gives their
// settings (RandR's output names: "HDMI-1", "eDP-1"); empty when they cannot
// be read. Asked on a connection of its own, whose errors come back on it.
std::vector<std::string> lit_monitor_names() {
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };
    struct Free {
        void operator()(void* reply) const { std::free(reply); }
    };
    int screen_number = 0;
    const std::unique_ptr<xcb_connection_t, Disconnect> x(xcb_connect(nullptr, &screen_number));
    std::vector<std::string> names;
    if (xcb_connection_has_error(x.get())) return names;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(x.get()));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return names;
    const std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, Free> resources(
        xcb_randr_get_screen_resources_current_reply(
            x.get(), xcb_randr_get_screen_resources_current(x.get(), screens.data->root), nullptr));
    if (!resources) return names;
    const xcb_randr_output_t* outputs =
        xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        const std::unique_ptr<xcb_randr_get_output_info_reply_t, Free> output(
            xcb_randr_get_output_info_reply(
                x.get(),
                xcb_randr_get_output_info(x.get(), outputs[i], resources->config_timestamp),
                nullptr));
        if (!output || output->crtc == XCB_NONE ||
            output->connection != XCB_RANDR_CONNECTION_CONNECTED) {
            continue;
        }
        names.emplace_back(
            reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
            static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
    }
    return names;
}

void set_xfce(const std::string& file) {
    const CommandResult listed = run_command({"xfconf-query", "-c", "xfce4-desktop", "-l"});
    if (listed.exit_code != 0) {
        throw std::runtime_error("xfconf-query 读不出 XFCE 桌面的设置：" + listed.output);
    }
    // Every monitor and workspace keeps its own picture. xfdesktop makes a
    // monitor's setting only once it has shown that workspace, so the
    // workspaces xfwm4 has that no setting names yet get one too.
    static const GRegex* const last_image =
        g_regex_new("^(/backdrop/screen[0-9]+/[^/]+)/workspace([0-9]+)/last-image$",
                    G_REGEX_OPTIMIZE, GRegexMatchFlags{}, nullptr);
    std::vector<std::string> existing;
    std::map<std::string, int> monitors;  // "/backdrop/screen0/monitorX" -> workspaces seen
    for (const std::string& property : split(listed.output, '\n')) {
        GMatchInfo* match = nullptr;
        if (g_regex_match(last_image, property.c_str(), GRegexMatchFlags{}, &match)) {
            gchar* monitor = g_match_info_fetch(match, 1);
            gchar* workspace = g_match_info_fetch(match, 2);
            int& seen = monitors[monitor];
            seen = std::max(seen, std::atoi(workspace) + 1);
            g_free(monitor);
            g_free(workspace);
            existing.push_back(property);
        }
        g_match_info_free(match);
    }
    if (existing.empty()) {
        throw std::runtime_error(
            "XFCE 桌面还没有 /backdrop/screen*/monitor*/workspace*/last-image 设置"
            "（xfdesktop 在运行吗？）");
    }
    const std::string copy = alternate_copy(file);
    for (const std::string& property : existing) {
        run_setting({"xfconf-query", "-c", "xfce4-desktop", "-p", property, "-s", copy});
    }
    const int workspaces = xfce_workspace_count();
    // A monitor xfdesktop names by its output and has not shown yet (plugged
    // in since) gets its settings too, beside the first one's; not where
    // xfdesktop numbers its monitors ("monitor0", before 4.14).
    const std::string& first = monitors.begin()->first;
    const std::string screen = first.substr(0, first.rfind('/'));
    const bool by_output = std::none_of(monitors.begin(), monitors.end(), [](const auto& monitor) {
        const std::string name = monitor.first.substr(monitor.first.rfind('/') + 1);
        return name.size() > 7 &&
               std::all_of(name.begin() + 7, name.end(), [](char c) { return g_ascii_isdigit(c); });
    });
    if (by_output) {
        for (const std::string& output : lit_monitor_names()) {
            // Part of a settings path: one plain name.
            if (!plain_path(output) || output.find('/') != std::string::npos) continue;
            monitors.emplace(screen + "/monitor" + output, 0);
        }
    }
    for (const auto& [monitor, seen] : monitors) {
        // At least its first workspace, also when xfwm4's count is unknown.
        for (int n = seen; n < std::max(workspaces, seen == 0 ? 1 : 0); ++n) {
            const std::string property = monitor + "/workspace" + std::to_string(n) + "/last-image";
            if (std::find(existing.begin(), existing.end(), property) != existing.end()) continue;
            run_setting({"xfconf-query", "-c", "xfce4-desktop", "-n", "-t", "string", "-p",
                         property, "-s", copy});
        }
    }
}

// The folder for the copies sway is given: this user's own in the session's
// runtime folder, which only this user may enter (no shared /tmp name, where
// another user could plant a folder or read the picture).
fs::path sway_copy_folder() {
    const std::string base = environment("XDG_RUNTIME_DIR");
    const fs::path folder = base + "/wallpaper-switcher";
    if (base.empty() || base.front() != '/' || !plain_path(folder.string())) {
        throw std::runtime_error(
            "没有可用的文件夹存放给 sway 的图片：会话没有给出 XDG_RUNTIME_DIR，"
            "或者它的路径里有 sway 会当作命令的字符");
    }
    private_folder(folder);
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
    return {environment("XDG_CURRENT_DESKTOP"),
            environment("XDG_SESSION_TYPE"),
            environment("DISPLAY"),
            environment("WAYLAND_DISPLAY"),
            environment("SWAYSOCK"),
            environment("XDG_SESSION_DESKTOP"),
            environment("DESKTOP_SESSION"),
            environment("GDMSESSION")};
}

namespace {

// The names a session variable holds: "ubuntu:GNOME" -> ubuntu, gnome;
// DESKTOP_SESSION may be the path of a session file.
std::vector<std::string> desktop_names(const std::string& value) {
    std::string text = value;
    if (const auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
    if (text.ends_with(".desktop")) text.resize(text.size() - 8);
    return split(lower(text), ':');
}

std::optional<DesktopSetter> setter_of(const std::string& name) {
    static const std::map<std::string, DesktopSetter, std::less<>> known = {
        {"gnome", DesktopSetter::gnome},
        {"gnome-classic", DesktopSetter::gnome},
        {"gnome-flashback", DesktopSetter::gnome},
        {"gnome-xorg", DesktopSetter::gnome},
        {"gnome-wayland", DesktopSetter::gnome},
        {"ubuntu", DesktopSetter::gnome},
        {"ubuntu-xorg", DesktopSetter::gnome},
        {"ubuntu-wayland", DesktopSetter::gnome},
        {"budgie", DesktopSetter::gnome},
        {"budgie-desktop", DesktopSetter::gnome},
        {"unity", DesktopSetter::gnome},
        {"pantheon", DesktopSetter::gnome},
        {"x-cinnamon", DesktopSetter::cinnamon},
        {"cinnamon", DesktopSetter::cinnamon},
        {"cinnamon2d", DesktopSetter::cinnamon},
        {"mate", DesktopSetter::mate},
        {"kde", DesktopSetter::kde},
        {"plasma", DesktopSetter::kde},
        {"plasmawayland", DesktopSetter::kde},
        {"plasmax11", DesktopSetter::kde},
        {"xfce", DesktopSetter::xfce},
        {"xfce4", DesktopSetter::xfce},
        {"xubuntu", DesktopSetter::xfce},
        {"sway", DesktopSetter::sway},
    };
    const auto found = known.find(name);
    if (found == known.end()) return std::nullopt;
    return found->second;
}

// Window managers that draw no desktop picture of their own: the root
// window is what shows behind their windows.
bool bare_window_manager(const std::string& name) {
    static const std::vector<std::string> names = {
        "i3",     "openbox",      "fluxbox",     "blackbox", "awesome",  "bspwm",
        "dwm",    "herbstluftwm", "icewm",       "jwm",      "fvwm",     "fvwm3",
        "qtile",  "xmonad",       "windowmaker", "wmaker",   "spectrwm", "cwm",
        "evilwm", "twm",          "ctwm",        "xsession", "default",  "x-generic"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string DesktopSession::desktop_name() const {
    for (const std::string* value :
         {&current_desktop, &session_desktop, &desktop_session, &gdm_session}) {
        if (!desktop_names(*value).empty()) {
            std::string name = *value;
            if (const auto slash = name.rfind('/'); slash != std::string::npos)
                name.erase(0, slash + 1);
            return name;
        }
    }
    return {};
}

std::vector<DesktopSetter> desktop_setters(const DesktopSession& session) {
    std::vector<DesktopSetter> setters;
    // XDG_CURRENT_DESKTOP first; the others only where it names nothing
    // known (GNOME started without it, an older display manager).
    bool bare = true;
    for (const std::string* value : {&session.current_desktop, &session.session_desktop,
                                     &session.desktop_session, &session.gdm_session}) {
        for (const std::string& name : desktop_names(*value)) {
            if (const auto setter = setter_of(name)) {
                add_once(setters, *setter);
            } else if (!bare_window_manager(name)) {
                bare = false;
            }
        }
        if (!setters.empty()) break;
    }
    if (!session.swaysock.empty()) add_once(setters, DesktopSetter::sway);
    // The root window shows only on a plain X session: a window manager that
    // draws no picture, or no desktop named at all. Not under a desktop that
    // draws its own (LXQt, LXDE, Deepin, ...: painting behind it shows
    // nothing), and not under Wayland, XWayland's DISPLAY included.
    const bool wayland = !session.wayland_display.empty() || session.session_type == "wayland";
    if (setters.empty() && bare && !session.display.empty() && !wayland) {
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
            return "X11 根窗口";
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

namespace {

// A file this function made under a fresh name, removed unless kept.
class FreshFile {
public:
    // A new file "<beside>.XXXXXX" (O_EXCL: never a name that exists, nor a
    // link), for this user only.
    explicit FreshFile(const fs::path& beside) : path_(beside.string() + ".XXXXXX") {
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) fail("无法在“" + beside.parent_path().string() + "”里新建文件", errno);
    }
    ~FreshFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    FreshFile(const FreshFile&) = delete;
    FreshFile& operator=(const FreshFile&) = delete;

    void write_from(const std::string& file) {
        read_file_pieces(file, [this](const char* data, std::size_t size) {
            while (size > 0) {
                const ssize_t written = ::write(fd_, data, size);
                if (written < 0 && errno == EINTR) continue;
                if (written < 0) fail("无法写入“" + path_ + "”", errno);
                data += written;
                size -= static_cast<std::size_t>(written);
            }
        });
        // Readable by the desktop's own processes; the picture is no secret
        // of the folder it was copied from. Written now, so that the turn
        // of the two copies goes by it.
        ::fchmod(fd_, 0644);
        ::futimens(fd_, nullptr);
    }
    // Moves the file over `target`: a link at `target` is replaced, not
    // followed.
    void move_to(const fs::path& target) {
        if (::close(std::exchange(fd_, -1)) != 0) fail("无法写完“" + path_ + "”", errno);
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            fail("无法把图片放到“" + target.string() + "”", errno);
        }
        kept_ = true;
    }

private:
    [[noreturn]] static void fail(const std::string& what, int error) {
        throw std::runtime_error(what + "（系统错误 " + std::to_string(error) + "：" +
                                 g_strerror(error) + "）");
    }
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

// alternate_copy's steps.
std::string alternate_copy_of(const std::string& file, const fs::path& into) {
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
    // Written under a fresh name beside it and moved into place, so a
    // desktop that reads the name meanwhile sees a whole picture, and no
    // link at either name sends the bytes elsewhere.
    FreshFile copy(target);
    copy.write_from(file);
    copy.move_to(target);
    return target.string();
}

}  // namespace

std::string alternate_copy(const std::string& file, const std::filesystem::path& into) {
    try {
        return alternate_copy_of(file, into);
    } catch (const FileError& error) {
        throw std::runtime_error("无法为桌面复制图片“" + file + "”：" + error.reason());
    }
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
    const std::string desktop = session.desktop_name();
    const std::string named = desktop.empty() ? "没有名称的桌面" : "桌面“" + desktop + "”";
    if (setters.empty()) {
        const bool wayland = !session.wayland_display.empty() || session.session_type == "wayland";
        throw DesktopSetterError("无法设置桌面壁纸：本程序不支持" + named +
                                     (wayland ? "（Wayland 会话）" : "") + "。支持的有" +
                                     supported_desktops + "。",
                                 desktop, true);
    }
    std::string failures;
    for (const DesktopSetter setter : setters) {
        try {
            set_wallpaper_with(setter, path);
            return;
        } catch (const std::exception& error) {
            failures += std::string("\n  ") + setter_name(setter) + "：" + error.what();
        }
    }
    throw DesktopSetterError("无法设置" + named + "的壁纸，试过的方式都失败了：" + failures,
                             desktop, false);
}

}  // namespace wallpaper
