#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "switcher/settings/ini_file.h"
#include "switcher/settings/service_hosts.h"
#include "switcher/settings/source_settings.h"
#include "window/messages.h"

namespace wallpaper {

// What the user chose for one category in the "图片来源" dialog: its kind and
// the text of the fields it has seen (the folder and the search are both
// kept, so switching back shows them again). Values are checked already.
struct SourceChoice {
    SourceKind kind = SourceKind::service;
    std::string folder;
    std::string query;
};
using SourceChoices = std::array<SourceChoice, 5>;  // by category number - 1

// The three host fields of the dialog, checked; nullopt for an empty field,
// which means the default (as the installer takes it).
using HostFields = std::array<std::optional<std::string>, 3>;

// What the last start kept: a category number (0 for none or one that names
// no category) and the interval field's text (nullopt for none).
struct KeptChoices {
    int category = 0;
    std::optional<std::string> interval;
};

// Where the picture settings live: "wallpaper-switcher.ini" beside the .exe (a
// portable copy), else HKCU\Software\Vemrak\WallpaperSwitcher. The hosts are
// in the INI's [services] section or the key's HostA/HostB/HostC values; each
// category's source in the INI section named by its key ([erciyuan]) or the
// subkey Sources\<key>, with the keys source, folder, query, categories, base.
class PictureSettingsStore {
public:
    // Looks for the INI beside the running program.
    PictureSettingsStore();
    // For tests: the INI at `ini` (used only when it exists) and the registry
    // key `registry_key` under HKCU.
    PictureSettingsStore(std::wstring ini, std::wstring registry_key);

    // The INI (when there is one), then the registry, as resolve_hosts and
    // resolve_sources take them. Throw std::runtime_error (FileError for the
    // file) when a place cannot be read.
    std::vector<HostSource> read_hosts() const;
    std::vector<SourcePlace> read_sources() const;

    // Writes the dialog's choices where the settings come from: the INI when
    // one is beside the .exe (read once, every key changed, one write of the
    // whole file), otherwise the registry. A value is written only where it
    // differs from what would apply without it there, and an empty one is
    // removed, so a later default, or a host named at install time, still
    // reaches the user. `first_start_done` also notes that the dialog has
    // been shown by itself, in the same write. Throws std::runtime_error
    // (FileError for the file); the INI then holds all its old values.
    void save(const HostFields& hosts, const SourceChoices& choices,
              bool first_start_done = false) const;

    // Whether the dialog has been shown once by itself (saved or cancelled).
    bool first_start_done() const;
    void remember_first_start() const;

    // The category in force and the interval the user chose last, kept for
    // the next start where the settings live: the INI's [switcher] section
    // (category=fengjing, interval=15) or the key's Category and Interval
    // values. Each write holds the lock every write of the settings takes,
    // so it never mixes with "保存" (the INI is written whole, atomically).
    // Throw std::runtime_error (FileError for the file).
    KeptChoices read_choices() const;
    // The folder the pictures are saved to, as "图片保存到" set it: the INI's
    // [switcher] picture_folder or the key's PictureFolder value; nullopt for
    // the usual one. Kept (nullopt removes it) under the same lock as the
    // rest. Throw std::runtime_error (FileError for the file).
    std::optional<std::string> picture_folder() const;
    void keep_picture_folder(const std::optional<std::string>& folder) const;
    void keep_category(int number) const;
    void keep_interval(const std::string& text) const;

    // Whether automatic cycles download on a metered connection or with
    // battery saver on (the dialog's check box; off unless set): the INI's
    // [switcher] metered_downloads=1 or the key's MeteredDownloads value "1".
    // Throw std::runtime_error (FileError for the file).
    bool metered_downloads() const;
    void keep_metered_downloads(bool allowed) const;

    bool uses_ini() const;
    // Where a reader finds the settings: the INI's path or the registry key.
    std::string place() const;

private:
    std::string registry_place() const;
    IniFile read_ini() const;
    // The places as read from `ini` (null: none) and the registry.
    std::vector<HostSource> hosts_from(const IniFile* ini) const;
    std::vector<SourcePlace> sources_from(const IniFile* ini) const;
    // One value of the kept choices, written under the settings' lock.
    void keep_choice(const char* ini_key, const wchar_t* registry_name,
                     const std::string& value) const;

    std::wstring ini_;
    std::wstring registry_key_;
};

// The hosts and sources in force from the settings.
struct PictureSettings {
    ResolvedHosts hosts;
    ResolvedSources sources;
    // Every refused value, hosts first: one message each, in Chinese.
    std::vector<std::string> problems() const;
};

// Reads the store over the built-in hosts and sources; refused values are
// collected in hosts.problems and sources.problems. Throws std::runtime_error
// (FileError for the file) when the settings cannot be read at all.
PictureSettings read_picture_settings(const PictureSettingsStore& store);

// The Chinese message for settings that could not be read: the place and the
// reason in the user's words.
std::string settings_read_failure(const PictureSettingsStore& store, const std::exception& error);

// read_picture_settings, never throwing: settings that cannot be read at all
// leave everything at its default and add a problem saying so.
PictureSettings resolve_picture_settings(const PictureSettingsStore& store);

// What start-up takes from the settings.
struct StartupSettings {
    PictureSettingsStore store;
    PictureSettings in_force;
    // A build with host options whose host in force is a built-in
    // placeholder that no setting names, and the dialog has not yet opened by
    // itself. (The release build's categories all work without a host.)
    bool first_start = false;
};

// What the start-up box shows for one problem: the heading, then the
// problem's text, whole whatever bytes it holds.
std::wstring warning_text(Message heading, const std::string& text);

// resolve_picture_settings on the store beside the program; each problem is
// told in a message box (place, key, value, reason) before the window shows.
StartupSettings read_startup_settings();

}  // namespace wallpaper
