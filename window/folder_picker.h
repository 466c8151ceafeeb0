#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace wallpaper {

// The system's folder picker, modal over `owner`, starting at `start` when
// that folder is found there within a moment (an offline share is not waited
// for): the Vista-style dialog (IFileOpenDialog with
// FOS_PICKFOLDERS), or the older folder browser where that cannot be made.
// nullopt when the user cancels.
std::optional<std::wstring> pick_folder(HWND owner, const std::wstring& start,
                                        const std::wstring& title);

}  // namespace wallpaper
