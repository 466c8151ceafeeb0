/*
 * Runs the start-up steps one by one and carries a step's exception as an exception_ptr past the
 * clean-up to the wording, which rethrows it to learn its type.
 */
#include "window/start_up.h"

#include <exception>

#include "window/last_error.h"
#include "window/user_reason.h"

namespace wallpaper {

std::string start_failure_text(Message what, std::exception_ptr thrown) noexcept {
    try {
        try {
            // Rethrowing a null exception_ptr is undefined behaviour, so null skips to the general
            // wording below.
            if (thrown) std::rethrow_exception(thrown);
        } catch (const WindowError& error) {
            // The window code names its own step and the system's reason.
            return failure_text(error.step(), error.reason());
        } catch (...) {
        }
        return failure_text(what, user_reason(thrown));
    } catch (...) {
        // Out of memory while wording it: the step's name alone, from the
        // table.
        try {
            return std::string(text_of(what));
        } catch (...) {
            return {};
        }
    }
}

int run_start(std::span<const StartStep> steps, const std::function<void()>& let_go,
              const ShowError& show_error) noexcept {
    for (const StartStep& step : steps) {
        std::exception_ptr thrown;
        try {
            const std::optional<int> end = step.work();
            // Tests for a value, not for non-zero: an exit code of 0 ends the start too, without
            // calling let_go.
            if (end) return *end;
            continue;
        } catch (...) {
            thrown = std::current_exception();
        }
        try {
            if (let_go) let_go();
        } catch (...) {
        }
        try {
            show_error(start_failure_text(step.what, thrown));
        } catch (...) {
        }
        return 1;
    }
    // Reached when no step gave an exit code, also when the list is empty.
    return 0;
}

}  // namespace wallpaper
