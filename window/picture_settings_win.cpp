#include "window/picture_settings_win.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/file_steps.h"
#include "platform/unique_handle.h"
#include "platform/win_text.h"
#include "switcher/settings/setting_text.h"
#include "window/last_error.h"
#include "window/messages.h"
#include "window/user_reason.h"

namespace wallpaper {
namespace {

constexpr wchar_t default_registry_key[] = L"Software\\Vemrak\\WallpaperSwitcher";
constexpr wchar_t sources_subkey[] = L"Sources";
constexpr wchar_t first_start_value[] = L"ServicesDialogShown";
constexpr char ini_name[] = "wallpaper-switcher.ini";
constexpr char ini_section[] = "services";
constexpr char ini_first_start_key[] = "dialog_shown";
constexpr std::array<const char*, 3> ini_keys = {"host_a", "host_b", "host_c"};
constexpr std::array<const char*, 3> registry_names = {"HostA", "HostB", "HostC"};

constexpr char ini_choices_section[] = "switcher";
constexpr char ini_category_key[] = "category";
constexpr char ini_interval_key[] = "interval";
constexpr wchar_t category_value[] = L"Category";
constexpr wchar_t interval_value[] = L"Interval";
constexpr char ini_metered_key[] = "metered_downloads";
constexpr wchar_t metered_value[] = L"MeteredDownloads";
constexpr char ini_picture_folder_key[] = "picture_folder";
constexpr wchar_t picture_folder_value[] = L"PictureFolder";

using RegistryKey = UniqueHandle<HKEY, &RegCloseKey>;

// Every write of the settings (the dialog's "保存" on the window's thread, a
// kept interval on the switching thread) reads, changes and writes them back
// whole under this lock, so no write undoes another.
std::mutex& settings_write_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A registry step that failed: the place for developers, the system's reason
// (in the user's language) for the user, as a file step's.
FileError registry_failure(const std::string& place, LSTATUS status) {
    const std::string reason = system_error_text(static_cast<unsigned long>(status));
    return FileError(place + "：" + reason, reason);
}

// Null when the key does not exist and `create` is false.
RegistryKey open_key(const std::wstring& path, REGSAM access, bool create,
                     const std::string& place) {
    HKEY key = nullptr;
    const LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                                    access, nullptr, &key, nullptr)
                                  : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) {
        if (!create && status == ERROR_FILE_NOT_FOUND) return RegistryKey();
        throw registry_failure(place, status);
    }
    return RegistryKey(key);
}

// A registry value as the settings take it: its text, or why it has none.
struct RegistryText {
    std::optional<std::string> text;  // nullopt: not there, or unreadable
    std::string unreadable;           // for the user; empty when it was read
};

std::string registry_type_name(DWORD type) {
    switch (type) {
        case REG_DWORD:
            return "REG_DWORD";
        case REG_QWORD:
            return "REG_QWORD";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_NONE:
            return "REG_NONE";
        default:
            return std::to_string(type);
    }
}

RegistryText registry_text(HKEY key, const std::wstring& name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return {};
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return {std::nullopt, "类型是 " + registry_type_name(type) + "，这里要字符串值（REG_SZ）"};
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &size) != ERROR_SUCCESS) {
        return {};
    }
    // Registry strings need not end in a null, and may hold several.
    value.resize(size / sizeof(wchar_t));
    value.resize(std::wcslen(value.c_str()));
    try {
        return {to_utf8(value), {}};
    } catch (const std::runtime_error&) {
        return {std::nullopt, "含有无法读取的文字（不成对的 UTF-16 代理项）"};
    }
}

void set_registry_text(HKEY key, const std::string& name, const std::string& value,
                       const std::string& place) {
    const std::wstring text = to_utf16(value);
    const LSTATUS status = RegSetValueExW(key, to_utf16(name).c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) throw registry_failure(place + " " + name, status);
}

void delete_registry_value(HKEY key, const std::string& name, const std::string& place) {
    const LSTATUS status = RegDeleteValueW(key, to_utf16(name).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        throw registry_failure(place + " " + name, status);
    }
}

std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw_last_error(Message::program_folder_unknown);
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring ansi_to_utf16(std::string_view bytes) {
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), length);
    return wide;
}

// Text without a byte order mark is UTF-8 when it reads as such (Notepad's
// default since Windows 10 1903), otherwise the system's ANSI code page (GBK
// on Chinese Windows, as older Notepads and GetPrivateProfileString write it).
std::string text_from_bytes(std::string_view bytes) {
    try {
        to_utf16(bytes);
        return std::string(bytes);
    } catch (const std::runtime_error&) {
    }
    return to_utf8(ansi_to_utf16(bytes));
}

std::string section_of(const Category& category) { return std::string(category.key); }

// What "保存" does to one key in the place written to.
struct KeyWrite {
    bool change = false;               // false: the key is left as it is
    std::optional<std::string> value;  // with change: the value, or nullopt to remove it
};

struct CategoryWrites {
    KeyWrite source;
    KeyWrite folder;
    KeyWrite query;
};

struct Writes {
    std::array<KeyWrite, 3> hosts;
    std::array<CategoryWrites, 5> categories;
};

// Only what the user set is written. A value as it is in force now (the
// dialog showed it, the user left it) leaves the key alone: the built-in
// placeholders and another place's values are not copied here, so a later
// change of a default, or of a host named at install time, still reaches the
// user. A changed value is written where it differs from what would apply
// without it here, and removed where it does not. An empty value is removed:
// empty means the default; but an empty search (`empty_is_a_value`) is
// written, where the default would search words.
KeyWrite write_for(const std::string& chosen, const std::string& in_force,
                   const std::string& applies_without, bool empty_is_a_value = false) {
    if (trimmed(chosen).empty() && !empty_is_a_value) return {true, std::nullopt};
    if (chosen == in_force) return {};
    if (chosen == applies_without) return {true, std::nullopt};
    return {true, chosen};
}

// What to write into the place `written` (an index of the places) so that the
// settings read back give the dialog's choices.
Writes writes_for(const HostFields& hosts, const SourceChoices& choices,
                  std::vector<HostSource> host_places,
                  const std::vector<SourcePlace>& source_places, std::size_t written) {
    Writes writes;
    const ServiceHostNames built_in = built_in_hosts();
    const ResolvedHosts in_force = resolve_hosts(host_places, built_in);
    const ResolvedSources sources_in_force = resolve_sources(source_places, in_force);
    std::vector<HostSource> others = host_places;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(written));
    const ResolvedHosts without = resolve_hosts(others, built_in);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        writes.hosts[i] = write_for(hosts[i].value_or(""), in_force.hosts[i], without.hosts[i]);
        if (writes.hosts[i].change) {
            host_places[written].values[i] = writes.hosts[i].value;
            host_places[written].unreadable[i].clear();
        }
    }
    // The hosts as they are read back, for the sources they imply.
    const ResolvedHosts after = resolve_hosts(host_places, built_in);

    const CategorySources defaults = built_in_sources();
    for (const Category& category : categories) {
        const auto c = static_cast<std::size_t>(category.number - 1);
        // The first value set for `key` in a place other than the one
        // written to.
        const auto elsewhere = [&](std::string_view key) -> std::optional<std::string> {
            for (std::size_t p = 0; p < source_places.size(); ++p) {
                const auto it = source_places[p].values[c].find(key);
                if (p != written && it != source_places[p].values[c].end() &&
                    (key_may_be_empty(key) || !trimmed(it->second).empty())) {
                    return std::string(trimmed(it->second));
                }
            }
            return std::nullopt;
        };
        const SourceChoice& choice = choices[c];
        const CategorySource& current = sources_in_force.sources[c];
        CategoryWrites& out = writes.categories[c];
        // The kind the category would have with no source in this place;
        // nullopt where another place's source is refused, which a value
        // here then stands in for.
        std::optional<SourceKind> implied = after.named_by[static_cast<std::size_t>(category.host)]
                                                ? SourceKind::service
                                                : defaults[c].kind;
        if (const auto other = elsewhere(source_key)) {
            try {
                implied = parse_source_kind(*other);
            } catch (const SourceValueError&) {
                implied.reset();
            }
        }
        // A kind left as it is stays unwritten only while the hosts imply
        // it as before.
        const bool hosts_moved =
            after.named_by[static_cast<std::size_t>(category.host)].has_value() !=
            in_force.named_by[static_cast<std::size_t>(category.host)].has_value();
        // A refused value is replaced even by what is in force: left alone,
        // it would be refused again at every start. A refusal sent the whole
        // category back to its default, so its kind is written too.
        const auto& refused = sources_in_force.refused[c];
        const auto was_refused = [&](std::string_view key) {
            return std::any_of(refused.begin(), refused.end(),
                               [&](const RefusedValue& value) { return value.key == key; });
        };
        const auto shown = [&](std::string_view key, const std::string& in_force_value) {
            return was_refused(key) ? std::string() : in_force_value;
        };
        out.source = write_for(
            std::string(source_kind_name(choice.kind)),
            hosts_moved || !refused.empty() ? "" : std::string(source_kind_name(current.kind)),
            implied ? std::string(source_kind_name(*implied)) : "");
        // Only the fields of the kind chosen: the others were not checked,
        // and what they hold there stays as it was.
        if (choice.kind == SourceKind::folder) {
            out.folder = write_for(choice.folder, shown(folder_key, current.folder),
                                   elsewhere(folder_key).value_or(""));
        }
        if (choice.kind == SourceKind::wallhaven) {
            const std::string default_query = category.public_source == SourceKind::wallhaven
                                                  ? std::string(category.wallhaven_query)
                                                  : std::string();
            // A cleared search is written empty: no words.
            out.query = write_for(choice.query, shown(query_key, current.query),
                                  elsewhere(query_key).value_or(default_query), true);
        }
    }
    return writes;
}

}  // namespace

PictureSettingsStore::PictureSettingsStore()
    : ini_(program_folder() + to_utf16(ini_name)), registry_key_(default_registry_key) {}

PictureSettingsStore::PictureSettingsStore(std::wstring ini, std::wstring registry_key)
    : ini_(std::move(ini)), registry_key_(std::move(registry_key)) {}

bool PictureSettingsStore::uses_ini() const {
    const DWORD attributes = GetFileAttributesW(ini_.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string PictureSettingsStore::registry_place() const {
    return "注册表 HKCU\\" + to_utf8(registry_key_);
}

std::string PictureSettingsStore::place() const {
    return uses_ini() ? to_utf8(ini_) : registry_place();
}

IniFile PictureSettingsStore::read_ini() const {
    // Read here rather than through GetPrivateProfileStringW, which takes a
    // UTF-8 file for ANSI and misses a section right after its BOM. Text in
    // no encoding of its own that comes to hold more than ASCII (a Chinese
    // folder) is written as UTF-16 with its mark, which every reader of INI
    // files takes as it is meant, whatever the system's code page.
    return IniFile::read(to_utf8(ini_), IniFile::Form{&text_from_bytes, TextEncoding::utf16le});
}

std::vector<HostSource> PictureSettingsStore::hosts_from(const IniFile* ini) const {
    std::vector<HostSource> places;
    if (ini) {
        HostSource place{ini->path(), {ini_keys[0], ini_keys[1], ini_keys[2]}};
        for (std::size_t i = 0; i < ini_keys.size(); ++i) {
            place.values[i] = ini->value(ini_section, ini_keys[i]);
        }
        places.push_back(std::move(place));
    }
    HostSource registry{registry_place(),
                        {registry_names[0], registry_names[1], registry_names[2]}};
    if (const RegistryKey key = open_key(registry_key_, KEY_QUERY_VALUE, false, registry_place())) {
        for (std::size_t i = 0; i < registry_names.size(); ++i) {
            RegistryText value = registry_text(key.get(), to_utf16(registry_names[i]));
            registry.values[i] = std::move(value.text);
            registry.unreadable[i] = std::move(value.unreadable);
        }
    }
    places.push_back(std::move(registry));
    return places;
}

std::vector<SourcePlace> PictureSettingsStore::sources_from(const IniFile* ini) const {
    std::vector<SourcePlace> places;
    if (ini) {
        SourcePlace place{ini->path(), {}, {}};
        for (const Category& category : categories) {
            const auto c = static_cast<std::size_t>(category.number - 1);
            // Appended, not "[" + ...: GCC 12 warns wrongly (-Wrestrict) there.
            std::string section_name = "[";
            section_name += category.key;
            place.section_names[c] = section_name + "]";
            for (const std::string_view key : source_setting_keys) {
                if (auto value = ini->value(section_of(category), key)) {
                    place.values[c][std::string(key)] = std::move(*value);
                }
            }
        }
        places.push_back(std::move(place));
    }
    SourcePlace registry{registry_place(), {}, {}};
    for (const Category& category : categories) {
        const auto c = static_cast<std::size_t>(category.number - 1);
        const std::wstring subkey = std::wstring(sources_subkey) + L"\\" + to_utf16(category.key);
        registry.section_names[c] = to_utf8(subkey);
        const RegistryKey key =
            open_key(registry_key_ + L"\\" + subkey, KEY_QUERY_VALUE, false, registry_place());
        if (!key) continue;
        for (const std::string_view name : source_setting_keys) {
            RegistryText value = registry_text(key.get(), to_utf16(name));
            if (value.text) registry.values[c][std::string(name)] = std::move(*value.text);
            if (!value.unreadable.empty()) {
                registry.unreadable[c][std::string(name)] = std::move(value.unreadable);
            }
        }
    }
    places.push_back(std::move(registry));
    return places;
}

std::vector<HostSource> PictureSettingsStore::read_hosts() const {
    if (!uses_ini()) return hosts_from(nullptr);
    const IniFile ini = read_ini();
    return hosts_from(&ini);
}

std::vector<SourcePlace> PictureSettingsStore::read_sources() const {
    if (!uses_ini()) return sources_from(nullptr);
    const IniFile ini = read_ini();
    return sources_from(&ini);
}

void PictureSettingsStore::save(const HostFields& hosts, const SourceChoices& choices,
                                bool first_start_done) const {
    const std::lock_guard lock(settings_write_mutex());
    if (uses_ini()) {
        // Read once, every key changed, written once.
        IniFile file = read_ini();
        const Writes writes = writes_for(hosts, choices, hosts_from(&file), sources_from(&file), 0);
        const auto put = [&](const std::string& section, std::string_view key,
                             const KeyWrite& write) {
            // A removal leaves a missing section missing.
            if (write.change) file.set(section, key, write.value);
        };
        for (std::size_t i = 0; i < ini_keys.size(); ++i) {
            put(ini_section, ini_keys[i], writes.hosts[i]);
        }
        for (const Category& category : categories) {
            const CategoryWrites& out =
                writes.categories[static_cast<std::size_t>(category.number - 1)];
            const std::string section = section_of(category);
            put(section, source_key, out.source);
            put(section, folder_key, out.folder);
            put(section, query_key, out.query);
        }
        if (first_start_done) file.set(ini_section, ini_first_start_key, "1");
        file.write();
        return;
    }
    const std::vector<SourcePlace> places = sources_from(nullptr);
    // The registry is the last place, and here the only one.
    const Writes writes =
        writes_for(hosts, choices, hosts_from(nullptr), places, places.size() - 1);
    const std::string place = registry_place();
    const RegistryKey key = open_key(registry_key_, KEY_SET_VALUE, true, place);
    for (std::size_t i = 0; i < registry_names.size(); ++i) {
        const KeyWrite& write = writes.hosts[i];
        if (!write.change) continue;
        if (write.value) {
            set_registry_text(key.get(), registry_names[i], *write.value, place);
        } else {
            delete_registry_value(key.get(), registry_names[i], place);
        }
    }
    for (const Category& category : categories) {
        const CategoryWrites& out =
            writes.categories[static_cast<std::size_t>(category.number - 1)];
        const std::wstring path =
            registry_key_ + L"\\" + sources_subkey + L"\\" + to_utf16(category.key);
        const std::string subkey_place = place + "\\Sources\\" + std::string(category.key);
        // A subkey is made only for a value to go in it.
        const bool values = out.source.value || out.folder.value || out.query.value;
        const RegistryKey subkey = open_key(path, KEY_SET_VALUE, values, subkey_place);
        if (!subkey) continue;
        const auto put = [&](std::string_view name, const KeyWrite& write) {
            if (!write.change) return;
            if (write.value) {
                set_registry_text(subkey.get(), std::string(name), *write.value, subkey_place);
            } else {
                delete_registry_value(subkey.get(), std::string(name), subkey_place);
            }
        };
        put(source_key, out.source);
        put(folder_key, out.folder);
        put(query_key, out.query);
    }
    if (first_start_done) remember_first_start();
}

bool PictureSettingsStore::first_start_done() const {
    if (uses_ini()) return read_ini().value(ini_section, ini_first_start_key) == "1";
    const RegistryKey key = open_key(registry_key_, KEY_QUERY_VALUE, false, registry_place());
    if (!key) return false;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    return RegQueryValueExW(key.get(), first_start_value, nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && value == 1;
}

void PictureSettingsStore::remember_first_start() const {
    const std::lock_guard lock(settings_write_mutex());
    if (uses_ini()) {
        IniFile ini = read_ini();
        ini.set(ini_section, ini_first_start_key, "1");
        ini.write();
        return;
    }
    const RegistryKey key = open_key(registry_key_, KEY_SET_VALUE, true, registry_place());
    const DWORD value = 1;
    const LSTATUS status = RegSetValueExW(key.get(), first_start_value, 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (status != ERROR_SUCCESS) throw registry_failure(registry_place(), status);
}

KeptChoices PictureSettingsStore::read_choices() const {
    std::optional<std::string> category;
    KeptChoices kept;
    if (uses_ini()) {
        const IniFile ini = read_ini();
        category = ini.value(ini_choices_section, ini_category_key);
        kept.interval = ini.value(ini_choices_section, ini_interval_key);
    } else if (const RegistryKey key =
                   open_key(registry_key_, KEY_QUERY_VALUE, false, registry_place())) {
        // A value of another type is no kept choice: the first start's holds.
        category = registry_text(key.get(), category_value).text;
        kept.interval = registry_text(key.get(), interval_value).text;
    }
    if (kept.interval) kept.interval = std::string(trimmed(*kept.interval));
    if (category) {
        const std::string_view name = trimmed(*category);
        for (const Category& each : categories) {
            if (each.key == name) kept.category = each.number;
        }
    }
    return kept;
}

std::optional<std::string> PictureSettingsStore::picture_folder() const {
    std::optional<std::string> folder;
    if (uses_ini()) {
        folder = read_ini().value(ini_choices_section, ini_picture_folder_key);
    } else if (const RegistryKey key =
                   open_key(registry_key_, KEY_QUERY_VALUE, false, registry_place())) {
        folder = registry_text(key.get(), picture_folder_value).text;
    }
    if (!folder || trimmed(*folder).empty()) return std::nullopt;
    return std::string(trimmed(*folder));
}

void PictureSettingsStore::keep_picture_folder(const std::optional<std::string>& folder) const {
    const std::lock_guard lock(settings_write_mutex());
    if (uses_ini()) {
        IniFile ini = read_ini();
        ini.set(ini_choices_section, ini_picture_folder_key, folder);
        ini.write();
        return;
    }
    const std::string place = registry_place();
    const RegistryKey key = open_key(registry_key_, KEY_SET_VALUE, true, place);
    if (folder) {
        set_registry_text(key.get(), to_utf8(picture_folder_value), *folder, place);
    } else {
        delete_registry_value(key.get(), to_utf8(picture_folder_value), place);
    }
}

void PictureSettingsStore::keep_category(int number) const {
    keep_choice(ini_category_key, category_value, std::string(category(number).key));
}

void PictureSettingsStore::keep_interval(const std::string& text) const {
    keep_choice(ini_interval_key, interval_value, text);
}

bool PictureSettingsStore::metered_downloads() const {
    std::optional<std::string> value;
    if (uses_ini()) {
        value = read_ini().value(ini_choices_section, ini_metered_key);
    } else if (const RegistryKey key =
                   open_key(registry_key_, KEY_QUERY_VALUE, false, registry_place())) {
        value = registry_text(key.get(), metered_value).text;
    }
    return value && trimmed(*value) == "1";
}

void PictureSettingsStore::keep_metered_downloads(bool allowed) const {
    keep_choice(ini_metered_key, metered_value, allowed ? "1" : "0");
}

void PictureSettingsStore::keep_choice(const char* ini_key, const wchar_t* registry_name,
                                       const std::string& value) const {
    const std::lock_guard lock(settings_write_mutex());
    if (uses_ini()) {
        IniFile ini = read_ini();
        ini.set(ini_choices_section, ini_key, value);
        ini.write();
        return;
    }
    const RegistryKey key = open_key(registry_key_, KEY_SET_VALUE, true, registry_place());
    set_registry_text(key.get(), to_utf8(registry_name), value, registry_place());
}

PictureSettings read_picture_settings(const PictureSettingsStore& store) {
    PictureSettings settings;
    settings.hosts = resolve_hosts(store.read_hosts(), built_in_hosts());
    settings.sources = resolve_sources(store.read_sources(), settings.hosts);
    return settings;
}

std::vector<std::string> PictureSettings::problems() const {
    std::vector<std::string> all = hosts.problems;
    all.insert(all.end(), sources.problems.begin(), sources.problems.end());
    return all;
}

std::string settings_read_failure(const PictureSettingsStore& store, const std::exception& error) {
    // An exception's own text is for developers: only a reason in the
    // user's words follows the place.
    const std::string reason = user_reason(error);
    return std::string(text_of(Message::services_read_failed)) + " " + store.place() +
           (reason.empty() ? "。" : "：" + reason);
}

PictureSettings resolve_picture_settings(const PictureSettingsStore& store) {
    try {
        return read_picture_settings(store);
    } catch (const std::exception& error) {
        PictureSettings settings;
        settings.hosts.hosts = built_in_hosts();
        settings.sources.sources = built_in_sources();
        settings.sources.asked = settings.sources.sources;
        settings.hosts.problems.push_back(settings_read_failure(store, error) + "\n" +
                                          std::string(text_of(Message::services_defaults_used)));
        return settings;
    }
}

namespace {

void warn(Message heading, const std::string& text) {
    MessageBoxW(nullptr, warning_text(heading, text).c_str(),
                to_utf16(text_of(Message::error_caption)).c_str(), MB_OK | MB_ICONWARNING);
}

}  // namespace

std::wstring warning_text(Message heading, const std::string& text) {
    // Bytes that are no UTF-8 (which the settings readers never hand on)
    // show as replacement marks rather than hiding the rest of the text.
    const auto wide = [](std::string_view utf8) {
        const int size = static_cast<int>(utf8.size());
        const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
        std::wstring out(static_cast<std::size_t>(std::max(length, 0)), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
        return out;
    };
    return wide(text_of(heading)) + L"\n\n" + wide(text);
}

StartupSettings read_startup_settings() {
    StartupSettings settings{PictureSettingsStore(), {}, false};
    settings.in_force = resolve_picture_settings(settings.store);
    for (const std::string& problem : settings.in_force.hosts.problems) {
        warn(Message::services_settings_wrong, problem);
    }
    for (const std::string& problem : settings.in_force.sources.problems) {
        warn(Message::sources_settings_wrong, problem);
    }
    if (built_with_public_sources()) return settings;
    const ResolvedHosts& hosts = settings.in_force.hosts;
    for (const ServiceHost host : service_hosts) {
        const auto i = static_cast<std::size_t>(host);
        if (is_placeholder_host(hosts.hosts[i]) && !hosts.named_by[i]) settings.first_start = true;
    }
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
