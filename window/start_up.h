#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "window/messages.h"

namespace wallpaper {

// One step of the program's start: what it does, in the user's words, and
// the work. The work returns an exit code to end the start there (its own box,
// if any, already shown), or nothing to go on to the next step.
struct StartStep {
    Message what;
    std::function<std::optional<int>()> work;
};

// Shows an error box with this text (the program's MessageBoxW; a test's
// recorder).
using ShowError = std::function<void(const std::string& text)>;

// Runs `steps` in order and returns the exit code of the one that ends the
// start (the last one's, normally). Whatever a step throws ends the start
// with a Chinese box naming that step (or the step a WindowError names) and
// exit code 1, never in std::terminate: first `let_go` releases what the
// steps built (the switching stops), then `show_error` shows the box. A
// throwing `let_go` or `show_error` does not change that.
int run_start(std::span<const StartStep> steps, const std::function<void()>& let_go,
              const ShowError& show_error) noexcept;

// The box's text for `thrown` in the step `what`: what failed, and why when
// there is a reason in the user's words. Never throws.
std::string start_failure_text(Message what, std::exception_ptr thrown) noexcept;

}  // namespace wallpaper
