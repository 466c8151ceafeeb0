#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/win_text.h"
#include "window/messages.h"

namespace wallpaper {

// A step of the window code failed. `step` says which, in the user's words;
// `reason` is the system's own description (may be empty).
class WindowError : public std::runtime_error {
public:
    WindowError(Message step, std::string reason)
        : std::runtime_error(std::string(text_of(step)) + " " + reason),
          step_(step),
          reason_(std::move(reason)) {}

    Message step() const { return step_; }
    const std::string& reason() const { return reason_; }

private:
    Message step_;
    std::string reason_;
};

// Throws WindowError for `step` with the system's reason for the last error.
[[noreturn]] inline void throw_last_error(Message step) {
    const DWORD error = GetLastError();
    throw WindowError(step, system_error_text(error));
}

}  // namespace wallpaper
