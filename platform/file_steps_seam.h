#pragma once

// Where the tests step into the file steps' system calls, to make one fail
// that a real disk fails only rarely.
namespace wallpaper::file_steps_seam {

#ifndef _WIN32
// fsync of a folder after a file was moved into it.
extern int (*sync_folder)(int fd);
#endif

}  // namespace wallpaper::file_steps_seam
