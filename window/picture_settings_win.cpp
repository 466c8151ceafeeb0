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
#include "window/last_error.h"
#include "window/messages.h"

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

using RegistryKey = UniqueHandle<HKEY, &RegCloseKey>;

// Every write of the settings (the dialog's "保存" on the window's thread, a
// kept interval on the switching thread) reads, changes and writes them back
// whole under this lock, so no write undoes another.
std::mutex& settings_write_mutex() {
    static std::mutex mutex;
    return mutex;
}
using FileHandle = UniqueHandle<HANDLE, &CloseHandle>;

std::string registry_error(const std::string& place, LSTATUS status) {
    return place + "：" + system_error_text(static_cast<unsigned long>(status));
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
        throw std::runtime_error(registry_error(place, status));
    }
    return RegistryKey(key);
}

// The text of a value; a value of another type is shown by its type, so the
// check refuses it with the user seeing why.
std::optional<std::string> registry_text(HKEY key, const std::wstring& name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return "（不是 REG_SZ 文字值）";
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Registry strings need not end in a null, and may hold several.
    value.resize(size / sizeof(wchar_t));
    value.resize(std::wcslen(value.c_str()));
    try {
        return to_utf8(value);
    } catch (const std::runtime_error&) {
        return "（无法读取的文字）";
    }
}

void set_registry_text(HKEY key, const std::string& name, const std::string& value,
                       const std::string& place) {
    const std::wstring text = to_utf16(value);
    const LSTATUS status = RegSetValueExW(key, to_utf16(name).c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
        throw std::runtime_error(registry_error(place + " " + name, status));
}

void delete_registry_value(HKEY key, const std::string& name, const std::string& place) {
    const LSTATUS status = RegDeleteValueW(key, to_utf16(name).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        throw std::runtime_error(registry_error(place + " " + name, status));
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

// A settings file is a few lines; anything larger is not read.
constexpr DWORD max_settings_bytes = 1 << 20;

std::optional<std::string> file_bytes(const std::wstring& path) {
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
        if (bytes.size() > max_settings_bytes) {
            throw std::runtime_error(std::string(text_of(Message::settings_file_too_large)));
        }
    }
    return bytes;
}

// Text without a byte order mark is UTF-8 when it reads as such (Notepad's
// default since Windows 10 1903), otherwise the system's ANSI code page (GBK
// on Chinese Windows, as older Notepads and GetPrivateProfileString write it).
std::string text_from_bytes(const std::string& bytes) {
    try {
        to_utf16(bytes);
        return bytes;
    } catch (const std::runtime_error&) {
    }
    const int length =
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                        length);
    return to_utf8(wide);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string section_of(const Category& category) { return std::string(category.key); }

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// Each key the dialog writes for a category: its value, or nullopt to remove
// it from the place written to.
struct CategoryWrites {
    std::optional<std::string> source;
    std::optional<std::string> folder;
    std::optional<std::string> query;
};

struct Writes {
    std::array<std::optional<std::string>, 3> hosts;  // nullopt: left as it is
    std::array<CategoryWrites, 5> categories;
};

// What to write into the place `written` (an index of the places) so that the
// settings read back give the dialog's choices.
Writes writes_for(const ServiceHostNames& hosts, const SourceChoices& choices,
                  const std::vector<HostSource>& host_places,
                  const std::vector<SourcePlace>& source_places, std::size_t written) {
    Writes writes;
    const ServiceHostNames built_in = built_in_hosts();
    std::array<bool, 3> named{};
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        named[i] =
            std::any_of(host_places.begin(), host_places.end(),
                        [&](const HostSource& place) { return place.values[i].has_value(); });
        if (named[i] || hosts[i] != built_in[i]) {
            writes.hosts[i] = hosts[i];
            named[i] = true;
        }
    }
    const CategorySources defaults = built_in_sources();
    for (const Category& category : categories) {
        const auto c = static_cast<std::size_t>(category.number - 1);
        // Set in a place other than the one written to, where a value left
        // out would let that place's value apply.
        const auto set_elsewhere = [&](std::string_view key) {
            for (std::size_t p = 0; p < source_places.size(); ++p) {
                const auto it = source_places[p].values[c].find(key);
                if (p != written && it != source_places[p].values[c].end() &&
                    !trimmed(it->second).empty()) {
                    return true;
                }
            }
            return false;
        };
        const SourceChoice& choice = choices[c];
        CategoryWrites& out = writes.categories[c];
        // What the category would use with no source set.
        const SourceKind implied =
            named[static_cast<std::size_t>(category.host)] ? SourceKind::service : defaults[c].kind;
        if (choice.kind != implied || set_elsewhere(source_key)) {
            out.source = std::string(source_kind_name(choice.kind));
        }
        if (!choice.folder.empty()) out.folder = choice.folder;
        const std::string default_query = category.public_source == SourceKind::wallhaven
                                              ? std::string(category.wallhaven_query)
                                              : std::string();
        if (!choice.query.empty() && (choice.query != default_query || set_elsewhere(query_key))) {
            out.query = choice.query;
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

PictureSettingsStore::IniText PictureSettingsStore::read_ini() const {
    // Read here rather than through GetPrivateProfileStringW, which takes a
    // UTF-8 file for ANSI and misses a section right after its BOM.
    const DecodedText decoded = decode_text_file(file_bytes(ini_).value_or(std::string()));
    if (decoded.encoding != TextEncoding::bytes) return {decoded.text, decoded.encoding};
    return {text_from_bytes(decoded.text), TextEncoding::bytes};
}

void PictureSettingsStore::write_ini(const IniText& ini) const {
    // Text in no encoding of its own that now holds more than ASCII (a
    // Chinese folder) is written as UTF-16 with its mark, which every reader
    // of INI files takes as it is meant, whatever the system's code page.
    const TextEncoding encoding = ini.encoding == TextEncoding::bytes && !is_ascii(ini.text)
                                      ? TextEncoding::utf16le
                                      : ini.encoding;
    const std::string bytes = encode_text_file(ini.text, encoding);
    // Written beside it and moved over it, so a failure leaves the old file whole.
    const std::string path = to_utf8(ini_);
    PartFile part(path + ".part");
    part.write(bytes.data(), bytes.size());
    part.close();
    part.replace(path);
}

std::vector<HostSource> PictureSettingsStore::read_hosts() const {
    std::vector<HostSource> places;
    if (uses_ini()) {
        const IniText ini = read_ini();
        HostSource place{to_utf8(ini_), {ini_keys[0], ini_keys[1], ini_keys[2]}, {}};
        for (std::size_t i = 0; i < ini_keys.size(); ++i) {
            place.values[i] = ini_value(ini.text, ini_section, ini_keys[i]);
        }
        places.push_back(std::move(place));
    }
    HostSource registry{
        registry_place(), {registry_names[0], registry_names[1], registry_names[2]}, {}};
    if (const RegistryKey key = open_key(registry_key_, KEY_QUERY_VALUE, false, registry_place())) {
        for (std::size_t i = 0; i < registry_names.size(); ++i) {
            registry.values[i] = registry_text(key.get(), to_utf16(registry_names[i]));
        }
    }
    places.push_back(std::move(registry));
    return places;
}

std::vector<SourcePlace> PictureSettingsStore::read_sources() const {
    std::vector<SourcePlace> places;
    if (uses_ini()) {
        const IniText ini = read_ini();
        SourcePlace place{to_utf8(ini_), {}, {}};
        for (const Category& category : categories) {
            const auto c = static_cast<std::size_t>(category.number - 1);
            // Appended, not "[" + ...: GCC 12 warns wrongly (-Wrestrict) there.
            std::string section_name = "[";
            section_name += category.key;
            place.section_names[c] = section_name + "]";
            for (const std::string_view key : source_setting_keys) {
                if (auto value = ini_value(ini.text, section_of(category), key)) {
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
            if (auto value = registry_text(key.get(), to_utf16(name))) {
                registry.values[c][std::string(name)] = std::move(*value);
            }
        }
    }
    places.push_back(std::move(registry));
    return places;
}

void PictureSettingsStore::save(const ServiceHostNames& hosts, const SourceChoices& choices) const {
    const std::lock_guard lock(settings_write_mutex());
    const std::vector<SourcePlace> places = read_sources();
    const bool ini = uses_ini();
    // The INI comes first where there is one, the registry last.
    const Writes writes =
        writes_for(hosts, choices, read_hosts(), places, ini ? 0 : places.size() - 1);
    if (ini) {
        IniText file = read_ini();
        for (std::size_t i = 0; i < ini_keys.size(); ++i) {
            if (writes.hosts[i]) {
                file.text = ini_with_value(file.text, ini_section, ini_keys[i], writes.hosts[i]);
            }
        }
        for (const Category& category : categories) {
            const CategoryWrites& out =
                writes.categories[static_cast<std::size_t>(category.number - 1)];
            // A removal leaves a missing section missing.
            const std::string section = section_of(category);
            file.text = ini_with_value(file.text, section, source_key, out.source);
            file.text = ini_with_value(file.text, section, folder_key, out.folder);
            file.text = ini_with_value(file.text, section, query_key, out.query);
        }
        write_ini(file);
        return;
    }
    const std::string place = registry_place();
    const RegistryKey key = open_key(registry_key_, KEY_SET_VALUE, true, place);
    for (std::size_t i = 0; i < registry_names.size(); ++i) {
        if (writes.hosts[i])
            set_registry_text(key.get(), registry_names[i], *writes.hosts[i], place);
    }
    for (const Category& category : categories) {
        const CategoryWrites& out =
            writes.categories[static_cast<std::size_t>(category.number - 1)];
        const std::wstring path =
            registry_key_ + L"\\" + sources_subkey + L"\\" + to_utf16(category.key);
        const std::string subkey_place = place + "\\Sources\\" + std::string(category.key);
        // A subkey is made only for a value to go in it.
        const RegistryKey subkey =
            open_key(path, KEY_SET_VALUE, out.source || out.folder || out.query, subkey_place);
        if (!subkey) continue;
        const auto put = [&](std::string_view name, const std::optional<std::string>& value) {
            if (value) {
                set_registry_text(subkey.get(), std::string(name), *value, subkey_place);
            } else {
                delete_registry_value(subkey.get(), std::string(name), subkey_place);
            }
        };
        put(source_key, out.source);
        put(folder_key, out.folder);
        put(query_key, out.query);
    }
}

bool PictureSettingsStore::first_start_done() const {
    if (uses_ini()) return ini_value(read_ini().text, ini_section, ini_first_start_key) == "1";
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
        IniText ini = read_ini();
        ini.text = ini_with_value(ini.text, ini_section, ini_first_start_key, "1");
        write_ini(ini);
        return;
    }
    const RegistryKey key = open_key(registry_key_, KEY_SET_VALUE, true, registry_place());
    const DWORD value = 1;
    const LSTATUS status = RegSetValueExW(key.get(), first_start_value, 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (status != ERROR_SUCCESS) throw std::runtime_error(registry_error(registry_place(), status));
}

KeptChoices PictureSettingsStore::read_choices() const {
    std::optional<std::string> category;
    KeptChoices kept;
    if (uses_ini()) {
        const IniText ini = read_ini();
        category = ini_value(ini.text, ini_choices_section, ini_category_key);
        kept.interval = ini_value(ini.text, ini_choices_section, ini_interval_key);
    } else if (const RegistryKey key =
                   open_key(registry_key_, KEY_QUERY_VALUE, false, registry_place())) {
        category = registry_text(key.get(), category_value);
        kept.interval = registry_text(key.get(), interval_value);
    }
    if (kept.interval) kept.interval = trimmed(*kept.interval);
    if (category) {
        const std::string name = trimmed(*category);
        for (const Category& each : categories) {
            if (each.key == name) kept.category = each.number;
        }
    }
    return kept;
}

void PictureSettingsStore::keep_category(int number) const {
    keep_choice(ini_category_key, category_value, std::string(category(number).key));
}

void PictureSettingsStore::keep_interval(const std::string& text) const {
    keep_choice(ini_interval_key, interval_value, text);
}

void PictureSettingsStore::keep_choice(const char* ini_key, const wchar_t* registry_name,
                                       const std::string& value) const {
    const std::lock_guard lock(settings_write_mutex());
    if (uses_ini()) {
        IniText ini = read_ini();
        ini.text = ini_with_value(ini.text, ini_choices_section, ini_key, value);
        write_ini(ini);
        return;
    }
    const RegistryKey key = open_key(registry_key_, KEY_SET_VALUE, true, registry_place());
    set_registry_text(key.get(), to_utf8(registry_name), value, registry_place());
}

PictureSettings resolve_picture_settings(const PictureSettingsStore& store) {
    PictureSettings settings{{built_in_hosts(), {}, {}}, {built_in_sources(), {}, {}}};
    try {
        settings.hosts = resolve_hosts(store.read_hosts(), built_in_hosts());
        settings.sources = resolve_sources(store.read_sources(), settings.hosts);
    } catch (const std::exception& error) {
        settings = PictureSettings{{built_in_hosts(), {}, {}}, {built_in_sources(), {}, {}}};
        // A file step's own text is for developers; the system's reason is
        // the user's.
        const auto* file_error = dynamic_cast<const FileError*>(&error);
        const std::string reason =
            file_error && *file_error->reason() ? file_error->reason() : error.what();
        settings.hosts.problems.push_back(std::string(text_of(Message::services_read_failed)) +
                                          " " + store.place() + "：" + reason + "\n" +
                                          std::string(text_of(Message::services_defaults_used)));
    }
    return settings;
}

namespace {

void warn(Message heading, const std::string& text) {
    std::wstring wide;
    try {
        wide = to_utf16(std::string(text_of(heading)) + "\n\n" + text);
    } catch (const std::runtime_error&) {
        wide = to_utf16(text_of(heading));
    }
    MessageBoxW(nullptr, wide.c_str(), to_utf16(text_of(Message::error_caption)).c_str(),
                MB_OK | MB_ICONWARNING);
}

}  // namespace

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
