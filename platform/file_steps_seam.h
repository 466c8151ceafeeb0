#pragma once

// Where the tests step into the file steps' system calls, to make one fail
// that a real disk fails only rarely, or to see the order they come in.
#ifdef _WIN32
#include <windows.h>
#endif

namespace wallpaper::file_steps_seam {

#ifdef _WIN32
// FlushFileBuffers of a part file, before it is closed.
extern BOOL(WINAPI* flush_file)(HANDLE file);
// MoveFileExW of a closed part file over its target.
extern BOOL(WINAPI* move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
#else
// fsync of a folder after a file was moved into it.
extern int (*sync_folder)(int fd);
#endif

}  // namespace wallpaper::file_steps_seam
