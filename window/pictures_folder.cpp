#include "window/pictures_folder.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "platform/file_steps.h"
#include "platform/win_text.h"

namespace wallpaper {

std::string user_pictures_folder() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_Pictures, KF_FLAG_CREATE, nullptr, &path);
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, CoTaskMemFree);
    if (FAILED(result) || !path) throw FileError("no Pictures folder", "找不到“图片”文件夹");
    return to_utf8(path);
}

}  // namespace wallpaper
