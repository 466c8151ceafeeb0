#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace wallpaper {

// What a finished program left behind.
struct CommandResult {
    int exit_code = -1;  // -1 when a signal ended it
    std::string output;  // standard output and standard error, interleaved
};

// Runs the program argv[0] (looked up in PATH) with exactly these arguments:
// no shell sees them, so no file name can become a command. It gets no open
// descriptor but 0 (/dev/null), 1 and 2, and a process group of its own.
// Waits at most `timeout`, then kills the group. Throws std::runtime_error when it cannot start,
// or runs too long; a non-zero exit code is returned, not judged.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when `program` is found in PATH as an executable file.
bool program_in_path(const std::string& program);

}  // namespace wallpaper
