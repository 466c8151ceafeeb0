/*
 * Loads and stores the service hosts and the mark that the dialog has opened by itself, in an INI
 * file or in the registry. ServiceSettingsStore looks for the INI anew at each operation: reading
 * takes the INI, if there is one, and then the registry too, while writing goes to one of them.
 * INI changes rewrite the whole file through a second file moved over the first.
 * read_service_settings starts from the built-in hosts, lays the stored values over them, reports
 * problems in message boxes and decides whether the dialog should open at start-up.
 */
#include "window/service_settings_win.h"

#include <windows.h>

#include <array>
#include <cwchar>
#include <optional>
#include <stdexcept>

#include "platform/file_steps.h"
#include "platform/unique_handle.h"
#include "platform/win_text.h"
#include "switcher/ini_text.h"
#include "window/last_error.h"
#include "window/messages.h"

namespace wallpaper {
namespace {

constexpr wchar_t registry_key[] = L"Software\\Vemrak\\WallpaperSwitcher";
constexpr char registry_place[] = "注册表 HKCU\\Software\\Vemrak\\WallpaperSwitcher";
constexpr wchar_t first_start_value[] = L"ServicesDialogShown";
constexpr char ini_name[] = "wallpaper-switcher.ini";
constexpr char ini_section[] = "services";
constexpr char ini_first_start_key[] = "dialog_shown";
// Index i is the same host here, in registry_names and in ServiceHostNames; reordering one list
// alone would swap stored hosts.
constexpr std::array<const char*, 3> ini_keys = {"host_a", "host_b", "host_c"};
constexpr std::array<const char*, 3> registry_names = {"HostA", "HostB", "HostC"};

using RegistryKey = UniqueHandle<HKEY, &RegCloseKey>;

// Without `create`, a missing key gives an empty handle, meaning that nothing is stored; any other
// failure throws. The registry functions return their error code instead of setting the last
// error, so the text is made from `status`.
RegistryKey open_key(REGSAM access, bool create) {
    HKEY key = nullptr;
    const LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, registry_key, 0, nullptr, 0,
                                                    access, nullptr, &key, nullptr)
                                  : RegOpenKeyExW(HKEY_CURRENT_USER, registry_key, 0, access, &key);
    if (status != ERROR_SUCCESS) {
        if (!create && status == ERROR_FILE_NOT_FOUND) return RegistryKey();
        throw std::runtime_error(std::string(registry_place) + ": " +
                                 system_error_text(static_cast<unsigned long>(status)));
    }
    return RegistryKey(key);
}

// The text of a value; a value of another type is shown by its type, so the
// check refuses it with the user seeing why.
std::optional<std::string> registry_text(HKEY key, const wchar_t* name) {
    // The first query learns type and size, the second reads the text. A failure of either counts
    // as no value, also when the value grew in between and no longer fits.
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return "（不是 REG_SZ 文字值）";
    // Sizes are in bytes. "ab" stored with its null takes 6 bytes, so the buffer gets 6 / 2 + 1 =
    // 4 characters; afterwards it is cut to 3, then to 2 at the null.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Registry strings need not end in a null, and may hold several.
    value.resize(size / sizeof(wchar_t));
    // c_str() ends in a null even where the stored data does not, so wcslen stays inside the
    // string. Of several strings the first is kept.
    value.resize(std::wcslen(value.c_str()));
    try {
        return to_utf8(value);
    } catch (const std::runtime_error&) {
        // Returned as a value, so that one unreadable entry does not end the reading of the
        // others.
        return "（无法读取的文字）";
    }
}

std::string utf8_path(const std::wstring& path) { return to_utf8(path); }

using FileHandle = UniqueHandle<HANDLE, &CloseHandle>;

// The folder with its closing separator, so a file name can be appended directly.
std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw_last_error(Message::program_folder_unknown);
        // A path that does not fit is cut and the full buffer size returned, so only a smaller
        // length proves it whole. Otherwise the buffer doubles, from 260 to 520 and so on.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // In "C:\Tools\app.exe" the last separator is at 8, so the first 9 characters, "C:\Tools\",
    // remain.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// A settings file is a few lines; anything larger is not read.
constexpr DWORD max_settings_bytes = 1 << 20;

// The whole file as raw bytes, not yet decoded; nullopt when it cannot be opened.
std::optional<std::string> file_bytes(const std::wstring& path) {
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // CreateFileW reports failure with this value rather than null. It is released so that the
    // destructor does not hand it to CloseHandle.
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
        // Checked after each block, so a huge file is given up at most 4096 bytes past the limit;
        // exactly 1048576 bytes still pass.
        if (bytes.size() > max_settings_bytes) {
            throw std::runtime_error(std::string(text_of(Message::settings_file_too_large)));
        }
    }
    return bytes;
}

}  // namespace

ServiceSettingsStore::ServiceSettingsStore() : ini_(program_folder() + to_utf16(ini_name)) {}

ServiceSettingsStore::ServiceSettingsStore(std::wstring ini) : ini_(std::move(ini)) {}

// A folder of that name does not count. Since nothing is remembered between calls, an INI added or
// removed while the program runs changes where the next read or save goes.
bool ServiceSettingsStore::uses_ini() const {
    const DWORD attributes = GetFileAttributesW(ini_.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ServiceSettingsStore::place() const {
    return uses_ini() ? utf8_path(ini_) : std::string(registry_place);
}

// Gives one or two sources. The order matters to resolve_hosts, so the INI must stay ahead of the
// registry.
std::vector<HostSource> ServiceSettingsStore::read() const {
    std::vector<HostSource> sources;
    if (const auto bytes = uses_ini() ? file_bytes(ini_) : std::nullopt) {
        // Read here rather than through GetPrivateProfileStringW, which takes
        // a UTF-8 file for ANSI and misses a section right after its BOM.
        const DecodedText decoded = decode_text_file(*bytes);
        HostSource ini{utf8_path(ini_), {ini_keys[0], ini_keys[1], ini_keys[2]}, {}};
        for (std::size_t i = 0; i < ini_keys.size(); ++i) {
            ini.values[i] = ini_value(decoded.text, ini_section, ini_keys[i]);
        }
        sources.push_back(std::move(ini));
    }
    HostSource registry{
        registry_place, {registry_names[0], registry_names[1], registry_names[2]}, {}};
    // Without the key the values stay unset, but the registry is still listed as a source. Query
    // access is enough here and creates nothing.
    if (const RegistryKey key = open_key(KEY_QUERY_VALUE, false)) {
        for (std::size_t i = 0; i < registry_names.size(); ++i) {
            registry.values[i] = registry_text(key.get(), to_utf16(registry_names[i]).c_str());
        }
    }
    sources.push_back(std::move(registry));
    return sources;
}

// Changes one key and carries the rest of the text over, written back in the encoding it was
// decoded from. A failed step throws.
void ServiceSettingsStore::write_ini(const std::string& key, const std::string& value) const {
    const DecodedText decoded = decode_text_file(file_bytes(ini_).value_or(std::string()));
    const std::string text = ini_with_value(decoded.text, ini_section, key, value);
    const std::string bytes = encode_text_file(text, decoded.encoding);
    // Written beside it and moved over it, so a failure leaves the old file whole.
    PartFile part(utf8_path(ini_) + ".part");
    part.write(bytes.data(), bytes.size());
    // Before the move, because Windows does not rename a file that is still open without delete
    // sharing.
    part.close();
    part.replace(utf8_path(ini_));
}

// Hosts are written one after another, and the first failure throws and ends the save. In the INI
// each one is a full rewrite of the file.
void ServiceSettingsStore::save(const ServiceHostNames& hosts) const {
    if (uses_ini()) {
        for (std::size_t i = 0; i < ini_keys.size(); ++i) write_ini(ini_keys[i], hosts[i]);
        return;
    }
    // The key may not exist before the first save, so it is created here.
    const RegistryKey key = open_key(KEY_SET_VALUE, true);
    for (std::size_t i = 0; i < registry_names.size(); ++i) {
        const std::wstring value = to_utf16(hosts[i]);
        const LSTATUS status =
            RegSetValueExW(key.get(), to_utf16(registry_names[i]).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) {
            throw std::runtime_error(std::string(registry_place) + " " + registry_names[i] + ": " +
                                     system_error_text(static_cast<unsigned long>(status)));
        }
    }
}

// True for exactly "1" in the INI or a DWORD 1 in the registry; a missing file, key or value means
// not yet.
bool ServiceSettingsStore::first_start_done() const {
    if (uses_ini()) {
        const auto bytes = file_bytes(ini_);
        return bytes &&
               ini_value(decode_text_file(*bytes).text, ini_section, ini_first_start_key) == "1";
    }
    const RegistryKey key = open_key(KEY_QUERY_VALUE, false);
    if (!key) return false;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    // The type is compared as well: the text "1" also fits into these 4 bytes, but is not the
    // number 1.
    return RegQueryValueExW(key.get(), first_start_value, nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && value == 1;
}

// May create the key before any host is saved, as after a cancelled first dialog; read then finds
// the key with its host values missing.
void ServiceSettingsStore::remember_first_start() const {
    if (uses_ini()) {
        write_ini(ini_first_start_key, "1");
        return;
    }
    const RegistryKey key = open_key(KEY_SET_VALUE, true);
    const DWORD value = 1;
    const LSTATUS status = RegSetValueExW(key.get(), first_start_value, 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (status != ERROR_SUCCESS) {
        throw std::runtime_error(std::string(registry_place) + ": " +
                                 system_error_text(static_cast<unsigned long>(status)));
    }
}

namespace {

// Blocks until the user answers. It has no owner window, as none is handed to this code. If `text`
// cannot be converted, the general message is shown alone rather than none.
void warn(const std::string& text) {
    std::wstring wide;
    try {
        wide = to_utf16(std::string(text_of(Message::services_settings_wrong)) + "\n\n" + text);
    } catch (const std::runtime_error&) {
        wide = to_utf16(text_of(Message::services_settings_wrong));
    }
    MessageBoxW(nullptr, wide.c_str(), to_utf16(text_of(Message::error_caption)).c_str(),
                MB_OK | MB_ICONWARNING);
}

}  // namespace

ServiceSettings read_service_settings() {
    // Already a complete result: built-in hosts, no setting naming them, no problems.
    ServiceSettings settings{ServiceSettingsStore(), {built_in_hosts(), {}, {}}, false};
    try {
        // Assigned after both calls have succeeded, so a throw leaves the built-in hosts in place
        // and start-up goes on with them.
        settings.resolved = resolve_hosts(settings.store.read(), built_in_hosts());
    } catch (const std::exception& error) {
        // A file step's own text is for developers; the system's reason is
        // the user's.
        const auto* file_error = dynamic_cast<const FileError*>(&error);
        const std::string reason =
            file_error && *file_error->reason() ? file_error->reason() : error.what();
        warn(std::string(text_of(Message::services_read_failed)) + " " + settings.store.place() +
             "：" + reason + "\n" + std::string(text_of(Message::services_defaults_used)));
    }
    // A refused value does not throw; it arrives here as a problem and gets a box of its own.
    for (const std::string& problem : settings.resolved.problems) warn(problem);
    for (const ServiceHost host : service_hosts) {
        const auto i = static_cast<std::size_t>(host);
        // Both conditions are needed: a placeholder that the user's own settings name is taken as
        // a choice and does not open the dialog.
        if (is_placeholder_host(settings.resolved.hosts[i]) && !settings.resolved.named_by[i]) {
            settings.first_start = true;
        }
    }
    // The stored mark is read only when a host is missing. If that read throws, the assignment
    // does not happen and first_start stays true.
    if (settings.first_start) {
        try {
            settings.first_start = !settings.store.first_start_done();
        } catch (const std::exception&) {
            // Unreadable: better once too often than never.
        }
    }
    return settings;
}

}  // namespace wallpaper
