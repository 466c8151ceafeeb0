#include "linux/settings_file.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "switcher/settings/ini_text.h"
#include "switcher/settings/interval.h"
#include "switcher/settings/setting_text.h"

namespace wallpaper {
namespace {

constexpr const char* services_section = "services";
constexpr const char* choices_section = "switcher";
constexpr const char* category_key = "category";
constexpr const char* interval_key = "interval";
constexpr const char* metered_key = "metered_downloads";
constexpr const char* picture_folder_key = "picture_folder";
constexpr std::array<const char*, 3> host_keys = {"host_a", "host_b", "host_c"};

// A file the user starts by saving the dialog: a first line that says what it is.
constexpr const char* new_file_text =
    "# 壁纸切换的设置（也可以在窗口的右键菜单“图片来源…”里修改）\n";

struct SettingsText {
    bool exists = false;
    DecodedText decoded;
    // Why a file that is there could not be read; empty when it was, or
    // when there is none.
    std::string unreadable;
};

SettingsText read_text(const std::string& ini_file) {
    // GLib opens it close-on-exec: no program started meanwhile inherits it.
    gchar* contents = nullptr;
    gsize size = 0;
    GError* failure = nullptr;
    if (!g_file_get_contents(ini_file.c_str(), &contents, &size, &failure)) {
        SettingsText none;
        if (!g_error_matches(failure, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            none.unreadable = failure->message;
        }
        g_error_free(failure);
        return none;
    }
    const std::string bytes(contents, size);
    g_free(contents);
    return {true, decode_text_file(bytes), {}};
}

HostSource host_place(const std::string& ini_file, const std::string& text) {
    HostSource file{ini_file, {host_keys[0], host_keys[1], host_keys[2]}};
    for (std::size_t i = 0; i < file.keys.size(); ++i) {
        file.values[i] = ini_value(text, services_section, file.keys[i]);
    }
    return file;
}

SourcePlace source_place(const std::string& ini_file, const std::string& text) {
    SourcePlace place{ini_file, {}, {}};
    for (const Category& category : categories) {
        const auto c = static_cast<std::size_t>(category.number - 1);
        place.section_names[c] = "[" + std::string(category.key) + "]";
        for (const std::string_view key : source_setting_keys) {
            if (auto value = ini_value(text, category.key, key)) {
                place.values[c].emplace(std::string(key), std::move(*value));
            }
        }
    }
    return place;
}

using ErrorPointer = std::unique_ptr<GError, decltype(&g_error_free)>;

[[noreturn]] void refuse_save(const std::string& file, const std::string& reason) {
    throw SettingsSaveError("无法保存设置文件 " + file + "\n\n原因：" + reason);
}

// The settings file's text with `saved` in it.
std::string text_with(std::string text, const SavedSettings& saved) {
    for (std::size_t i = 0; i < host_keys.size(); ++i) {
        text = ini_with_value(text, services_section, host_keys[i], saved.hosts[i]);
    }
    const auto kept = [](const std::string& value) {
        return value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    text = ini_with_value(text, choices_section, picture_folder_key, saved.picture_folder);
    for (const Category& category : categories) {
        const CategorySource& source = saved.sources[static_cast<std::size_t>(category.number - 1)];
        text = ini_with_value(text, category.key, source_key,
                              std::string(source_kind_name(source.kind)));
        // Only the field of the kind chosen, the one the dialog checked;
        // another kind's stays as the file has it.
        if (source.kind == SourceKind::folder) {
            text = ini_with_value(text, category.key, folder_key, kept(source.folder));
        }
        if (source.kind == SourceKind::wallhaven) {
            // A search cleared is written empty: no words, rather than the
            // category's default words.
            text = ini_with_value(text, category.key, query_key, std::optional(source.query));
        }
    }
    // Off is the default: the key goes.
    return ini_with_value(text, choices_section, metered_key,
                          saved.metered_downloads ? std::optional<std::string>("1") : std::nullopt);
}

FileSettings resolve_text(const std::string& ini_file, const std::string* text,
                          const ServiceHostNames& default_hosts,
                          const CategorySources& default_sources) {
    std::vector<HostSource> host_places;
    std::vector<SourcePlace> source_places;
    if (text) {
        host_places.push_back(host_place(ini_file, *text));
        source_places.push_back(source_place(ini_file, *text));
    }
    FileSettings settings{resolve_hosts(host_places, default_hosts), {}};
    settings.sources = resolve_sources(source_places, settings.hosts, default_sources);
    if (text) {
        const auto metered = ini_value(*text, choices_section, metered_key);
        settings.metered_downloads = metered && trimmed(*metered) == "1";
        if (auto folder = ini_value(*text, choices_section, picture_folder_key);
            folder && !folder->empty()) {
            settings.picture_folder = std::move(folder);
        }
    }
    return settings;
}

// Writes `ini_file` with `change` made to its text (a new file starts with a
// line that says what it is): the file is the old one or the new one, never
// a part of either.
void write_settings_text(const std::string& ini_file,
                         const std::function<std::string(std::string)>& change) {
    namespace fs = std::filesystem;
    // The dialog's save and the kept choices read, change and write the same
    // file: one at a time, so neither writes back what the other replaced.
    static std::mutex writing;
    const std::lock_guard lock(writing);
    // The file a link points to is rewritten, not the link (a dotfiles
    // folder keeps the real one), also while that file does not exist yet.
    fs::path followed = ini_file;
    std::error_code error;
    for (int links = 0; fs::is_symlink(fs::symlink_status(followed, error)); ++links) {
        const fs::path next = fs::read_symlink(followed, error);
        if (error || links >= 40) refuse_save(ini_file, "它是一个无法跟随的链接");
        followed = next.is_absolute() ? next : followed.parent_path() / next;
    }
    const std::string target = followed.string();
    // Read again now: the file may have been edited since it was last read.
    SettingsText file = read_text(target);
    if (!file.exists) {
        if (fs::exists(target, error)) refuse_save(target, "文件无法读取");
        file.decoded = {new_file_text, TextEncoding::bytes};
    }
    const std::string text = change(std::move(file.decoded.text));
    const std::string bytes = encode_text_file(text, file.decoded.encoding);

    const std::string folder = fs::path(target).parent_path().string();
    if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
        refuse_save(target, "无法创建文件夹 " + folder + "：" + g_strerror(errno));
    }
    int mode = 0644;
    if (GStatBuf status; g_stat(target.c_str(), &status) == 0) mode = status.st_mode & 0777;
    // A new file beside it, written to the disk, then renamed over it.
    GError* failure = nullptr;
    if (!g_file_set_contents_full(target.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                  static_cast<GFileSetContentsFlags>(
                                      G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  mode, &failure)) {
        const ErrorPointer owned(failure, g_error_free);
        refuse_save(target, owned->message);
    }
}

}  // namespace

std::string host_settings_file() {
    return std::string(g_get_user_config_dir()) + "/wallpaper-switcher/wallpaper-switcher.ini";
}

ResolvedHosts read_host_settings(const std::string& ini_file, const ServiceHostNames& defaults) {
    return read_settings(ini_file, defaults).hosts;
}

std::vector<std::string> FileSettings::problems() const {
    std::vector<std::string> all;
    if (!unreadable.empty()) all.push_back(unreadable);
    all.insert(all.end(), hosts.problems.begin(), hosts.problems.end());
    all.insert(all.end(), sources.problems.begin(), sources.problems.end());
    return all;
}

FileSettings read_settings(const std::string& ini_file, const ServiceHostNames& default_hosts,
                           const CategorySources& default_sources) {
    const SettingsText file = read_text(ini_file);
    FileSettings settings = resolve_text(ini_file, file.exists ? &file.decoded.text : nullptr,
                                         default_hosts, default_sources);
    if (!file.unreadable.empty()) {
        settings.unreadable =
            "无法读取设置文件 " + ini_file + "：" + file.unreadable + "\n所有设置使用默认值。";
    }
    return settings;
}

FileSettings settings_with(const std::string& ini_file, const SavedSettings& saved,
                           const ServiceHostNames& default_hosts,
                           const CategorySources& default_sources) {
    const std::string text = text_with(read_text(ini_file).decoded.text, saved);
    return resolve_text(ini_file, &text, default_hosts, default_sources);
}

void save_settings(const std::string& ini_file, const SavedSettings& saved) {
    write_settings_text(ini_file,
                        [&saved](std::string text) { return text_with(std::move(text), saved); });
}

KeptChoices read_choices(const std::string& ini_file) {
    const SettingsText file = read_text(ini_file);
    KeptChoices kept;
    if (!file.exists) return kept;
    const std::string& text = file.decoded.text;
    if (const auto key = ini_value(text, choices_section, category_key)) {
        for (const Category& category : categories) {
            if (g_ascii_strcasecmp(key->c_str(), std::string(category.key).c_str()) == 0) {
                kept.category = category.number;
            }
        }
    }
    if (auto interval = ini_value(text, choices_section, interval_key)) {
        if (interval_seconds_from_text(*interval)) kept.interval_text = std::move(*interval);
    }
    return kept;
}

void save_choices(const std::string& ini_file, const KeptChoices& choices) {
    if (!choices.category && !choices.interval_text) return;
    write_settings_text(ini_file, [&choices](std::string text) {
        if (choices.category) {
            text = ini_with_value(text, choices_section, category_key,
                                  std::string(category(*choices.category).key));
        }
        if (choices.interval_text) {
            text = ini_with_value(text, choices_section, interval_key, *choices.interval_text);
        }
        return text;
    });
}

}  // namespace wallpaper
