#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "switcher/settings/service_hosts.h"
#include "switcher/settings/source_settings.h"

// The Linux program's settings: one INI file in the user's configuration
// folder, with the same keys as the Windows program's portable copy,
//
//   $XDG_CONFIG_HOME/wallpaper-switcher/wallpaper-switcher.ini
//   [services]
//   host_a=pictures.lan
//   host_b=192.168.1.20:8080
//   host_c=[fd00::2]:8443
//   [erciyuan]
//   source=folder
//   folder=/home/me/图片/动漫
//
// and one section per category (named by its key) for its picture source,
// and what the user chose in the window last time:
//
//   [switcher]
//   category=fengjing
//   interval=15
//   metered_downloads=1
//
// A missing file or key keeps what the program was built with.
namespace wallpaper {

// The settings file of this user.
std::string host_settings_file();

// The hosts `ini_file` names over `defaults`, checked as on Windows; a refused
// value keeps its default and adds a message (in Chinese) to `problems`.
ResolvedHosts read_host_settings(const std::string& ini_file, const ServiceHostNames& defaults);

struct FileSettings {
    ResolvedHosts hosts;
    ResolvedSources sources;
    // Automatic cycles download on a metered connection too (only "1" says so).
    bool metered_downloads = false;
    // Set when the file is there but could not be read (the settings are
    // then the defaults): why, in Chinese, naming the file.
    std::string unreadable = {};
    // The folder "图片保存到" names ([switcher] picture_folder); nullopt for
    // the usual one.
    std::optional<std::string> picture_folder = {};
    // That, then every refused value, hosts first: one message each, in
    // Chinese, naming the file, the key and the value.
    std::vector<std::string> problems() const;
};

// The hosts and the categories' sources `ini_file` sets.
FileSettings read_settings(const std::string& ini_file, const ServiceHostNames& default_hosts,
                           const CategorySources& default_sources = built_in_sources());

// What the sources dialog saves: each host as the user named it (nullopt:
// the built-in one), each category's source and the folder and search kept
// for it (also for another kind, so they come back when it is chosen again).
struct SavedSettings {
    std::array<std::optional<std::string>, 3> hosts;
    CategorySources sources;
    bool metered_downloads = false;
    std::optional<std::string> picture_folder = {};  // nullopt: the usual one
};

// What `ini_file` would set once `saved` is saved into it, for the dialog's
// "测试" of what is entered; nothing is written.
FileSettings settings_with(const std::string& ini_file, const SavedSettings& saved,
                           const ServiceHostNames& default_hosts,
                           const CategorySources& default_sources = built_in_sources());

// The file could not be written; what() says which and why, in Chinese.
class SettingsSaveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes `saved` into `ini_file` at once (a new file beside it, renamed over
// it): the hosts and each category's source, with the folder for a folder and
// the search for Wallhaven (the field of another kind is left); every other
// section, key and comment stays as it was. Throws SettingsSaveError.
void save_settings(const std::string& ini_file, const SavedSettings& saved);

// The window's choices kept for the next start: the category in force (1 to
// 5) and the last interval text a cycle took.
struct KeptChoices {
    std::optional<int> category;
    std::optional<std::string> interval_text;
};

// What `ini_file` keeps; a missing file, key or unknown category gives
// nullopt (the first start's choice), and so does an interval that does not
// read as one.
KeptChoices read_choices(const std::string& ini_file);

// Writes the choices that are set into `ini_file` at once, as save_settings
// does: every other section, key and comment stays. Throws SettingsSaveError.
void save_choices(const std::string& ini_file, const KeptChoices& choices);

}  // namespace wallpaper
