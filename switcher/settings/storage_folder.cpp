#include "switcher/settings/storage_folder.h"

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "switcher/settings/source_settings.h"

namespace wallpaper {
namespace {

// Throws FileError unless `folder` exists (or is made) and takes a file.
void check_writable(const std::string& folder) {
    if (!path_exists(folder)) create_folders(folder);
    if (!is_folder(folder)) throw FileError("\"" + folder + "\" is no folder", "这不是文件夹");
    // An optical drive or a read-only share is there, but keeps nothing.
    const std::string probe = folder + "/.write-check-" + std::to_string(this_process_id());
    PartFile part(probe);  // removed again as it goes
    part.write("x", 1);
    part.close();
}

}  // namespace

StorageChoice choose_storage_folder(const std::string& usual,
                                    const std::function<std::string()>& pictures) {
    std::string why;
    try {
        check_writable(usual);
        return {usual, {}};
    } catch (const FileError& error) {
        why = error.reason();
    }
    const std::string other = pictures() + path_separator + "壁纸";
    const bool made_now = !path_exists(other);
    check_writable(other);
    if (!made_now) return {other, {}};
    return {other, "图片不能保存到 " + usual + "（" + (why.empty() ? "无法写入" : why) +
                       "），改为保存到“图片”文件夹中的 " + other + "。"};
}

std::string checked_storage_folder(std::string_view text) {
    const std::string folder = parse_folder_value(text);
#ifdef _WIN32
    // "\\图片" or "/图片" would hang on whichever drive is current.
    const bool whole = folder.starts_with("\\\\") || (folder.size() >= 3 && folder[1] == ':');
#else
    const bool whole = folder.starts_with('/');
#endif
    if (!whole) throw SourceValueError("“" + folder + "”不是完整路径");
    try {
        check_writable(folder);
    } catch (const FileError& error) {
        const std::string reason = error.reason();
        throw SourceValueError("无法在这里保存图片（" + (reason.empty() ? "无法写入" : reason) +
                               "）");
    }
    return folder;
}

}  // namespace wallpaper
