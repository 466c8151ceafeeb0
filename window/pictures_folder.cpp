#include "window/pictures_folder.h"

#include <windows.h>

#include <shlobj.h>

#include <memory>

#include "platform/file_steps.h"
#include "platform/win_text.h"

namespace wallpaper {
namespace {

// FOLDERID_Pictures, written out: the import library that defines it is one
// object of every GUID the system has, 40 KB in the static program.
constexpr GUID pictures_folder_id = {
    0x33e28130, 0x4e1e, 0x4676, {0x83, 0x5a, 0x98, 0x39, 0x5c, 0x3b, 0xc3, 0xbb}};

}  // namespace

std::string user_pictures_folder() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(pictures_folder_id, KF_FLAG_CREATE, nullptr, &path);
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, CoTaskMemFree);
    if (FAILED(result) || !path) throw FileError("no Pictures folder", "找不到“图片”文件夹");
    return to_utf8(path);
}

}  // namespace wallpaper
