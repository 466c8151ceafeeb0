#pragma once

#include <string>
#include <vector>

#include "switcher/service_hosts.h"

namespace wallpaper {

// Where the picture service settings live: "wallpaper-switcher.ini" beside the
// .exe (a portable copy), else HKCU\Software\Vemrak\WallpaperSwitcher.
class ServiceSettingsStore {
public:
    // Looks for the INI beside the running program.
    ServiceSettingsStore();
    // For tests and tools: the INI at `ini` (used only when it exists).
    explicit ServiceSettingsStore(std::wstring ini);

    // The INI (when there is one), then the registry, as resolve_hosts takes them.
    std::vector<HostSource> read() const;
    // Writes the three hosts where the settings come from: the INI when one is
    // beside the .exe, otherwise the registry. Throws std::runtime_error.
    void save(const ServiceHostNames& hosts) const;

    // Whether the dialog has been shown once by itself (saved or cancelled).
    bool first_start_done() const;
    void remember_first_start() const;

    bool uses_ini() const;
    // Where a reader finds the settings: the INI's path or the registry key.
    std::string place() const;

private:
    void write_ini(const std::string& key, const std::string& value) const;

    std::wstring ini_;
};

// What start-up takes from the settings.
struct ServiceSettings {
    ServiceSettingsStore store;
    ResolvedHosts resolved;
    // A host in force is a built-in placeholder that no setting names, and the
    // dialog has not yet opened by itself.
    bool first_start = false;
};

// Reads the settings over the built-in hosts. Each refused value is told in a
// message box (source, key, value, reason) and leaves its host at the default;
// settings that cannot be read at all leave every host at its default.
ServiceSettings read_service_settings();

}  // namespace wallpaper
