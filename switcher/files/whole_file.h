#pragma once

#include <cstddef>
#include <string>

// Small files read and written whole with the program's own file steps.
namespace wallpaper {

// The file at `path`; throws FileError when it cannot be read or is larger
// than `max_bytes`.
std::string read_whole_file(const std::string& path, std::size_t max_bytes);

// Replaces the file at `path` with `bytes` in one step (a part file moved
// over it); throws FileError.
void write_whole_file(const std::string& path, const std::string& bytes);

}  // namespace wallpaper
