#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace wallpaper {

// How many pictures the folder (as the user wrote it) holds: its visible
// files and those of its subfolders whose content is a JPEG, PNG, BMP or GIF.
// Throws SourceError, in Chinese, naming the folder, when it is missing,
// cannot be read or holds no picture. Once `*cancel` reads true it throws
// WalkCancelled before its next folder, entry or file.
std::size_t count_folder_pictures(const std::string& folder,
                                  const std::atomic<bool>* cancel = nullptr);

}  // namespace wallpaper
