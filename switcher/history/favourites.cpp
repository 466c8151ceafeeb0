#include "switcher/history/favourites.h"

#include <atomic>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "switcher/history/wallpaper_history.h"

namespace wallpaper {
namespace {

// Bytes of the origin kept in a name, so the whole path stays well inside
// what every system takes.
constexpr std::size_t max_name_words_bytes = 80;

// The last part of a path or address, without its type.
std::string file_stem(const std::string& path) {
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    name = name.substr(0, name.find_first_of("?#"));
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

std::string origin_words(const PictureOrigin& origin) {
    if (origin.is_file) return file_stem(origin.link);
    // A picture service names itself by its address alone.
    if (origin.caption.starts_with("http://") || origin.caption.starts_with("https://")) {
        return "图片服务";
    }
    return origin.caption;
}

// Cuts `text` to at most `size` bytes, never inside a UTF-8 character.
std::string cut(std::string text, std::size_t size) {
    if (text.size() <= size) return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
    text.resize(size);
    return text;
}

std::string file_name_safe(const std::string& text) {
    std::string safe;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool forbidden =
            byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
        safe += forbidden ? '_' : c;
    }
    // Windows drops a trailing dot or space from a name.
    while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.pop_back();
    return safe;
}

}  // namespace

std::string favourite_name(const PictureOrigin& origin, std::int64_t time,
                           const std::string& extension) {
    std::string words = file_name_safe(cut(origin_words(origin), max_name_words_bytes));
    std::string name = local_date_text(time);
    if (!words.empty()) name += " " + words;
    return name + "." + extension;
}

KeptPicture keep_picture(const std::string& picture, const std::string& folder,
                         const PictureOrigin& origin, std::int64_t time) {
    static std::atomic<unsigned> counter{0};
    KeptPicture kept;
    if (!path_exists(folder)) {
        create_folders(folder);
        kept.folder_made = true;
    }
    const auto dot = picture.rfind('.');
    const std::string extension =
        dot == std::string::npos || picture.find_first_of("/\\", dot) != std::string::npos
            ? "jpg"
            : picture.substr(dot + 1);
    std::string part_name = ".";
    part_name += std::to_string(this_process_id());
    part_name += '-';
    part_name += std::to_string(++counter);
    part_name += ".part";
    PartFile part(joined_path(folder, part_name));
    read_file_pieces(picture, [&](const char* data, std::size_t size) { part.write(data, size); });
    part.close();
    const std::string name = favourite_name(origin, time, extension);
    const std::string stem = name.substr(0, name.size() - extension.size() - 1);
    for (int number = 1;; ++number) {
        kept.path = joined_path(
            folder, number == 1 ? name : stem + " (" + std::to_string(number) + ")." + extension);
        if (!path_exists(kept.path)) break;
    }
    part.replace(kept.path);
    return kept;
}

}  // namespace wallpaper
