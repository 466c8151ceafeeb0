#pragma once

#include <functional>
#include <string>
#include <string_view>

// Where the pictures go: the usual folder where it works, otherwise "壁纸" in
// the user's Pictures folder, so that a PC without a writable drive D: still
// changes its wallpaper.
namespace wallpaper {

struct StorageChoice {
    std::string folder;  // UTF-8
    // Set when the usual folder could not be used and this start made the
    // other one: the Chinese notice for the user, naming both and why.
    std::string notice;
};

// `usual` when it exists or can be made and a file can be written in it;
// otherwise "壁纸" in `pictures()` (asked only then). Throws FileError when
// neither can be used.
StorageChoice choose_storage_folder(const std::string& usual,
                                    const std::function<std::string()>& pictures);

// The folder the user typed for the pictures, checked before it is kept:
// blanks and the quotes of Explorer's "复制为路径" dropped, a whole path (from
// a drive letter or a share on Windows, from / on Linux), made when missing,
// and a file can be written in it. Throws SourceValueError saying why, in
// Chinese.
std::string checked_storage_folder(std::string_view text);

}  // namespace wallpaper
