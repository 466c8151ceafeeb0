#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/win_text.h"

namespace wallpaper {

// Throws std::runtime_error naming the step that failed and the system's reason.
[[noreturn]] inline void throw_last_error(const std::string& step) {
    const DWORD error = GetLastError();
    throw std::runtime_error(step + " failed: " + system_error_text(error));
}

}  // namespace wallpaper
