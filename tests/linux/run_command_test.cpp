// Running the desktops' setting programs: exact arguments, their output, and
// one deadline for the whole child, whatever it leaves running.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/run_command.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunCommand, GivesTheOutputAndTheExitCode) {
    const struct {
        std::vector<std::string> argv;
        int exit_code;
        const char* output;
    } cases[] = {
        {{"echo", "hi"}, 0, "hi\n"},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
        // Arguments go as they are: no shell reads them.
        {{"echo", "$(touch PWNED) ; | & 'a'"}, 0, "$(touch PWNED) ; | & 'a'\n"},
        {{"sh", "-c", "kill -9 $$"}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const CommandResult result = run_command(c.argv);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.output, c.output);
    }
}

TEST(RunCommand, AProgramThatRunsTooLongIsKilledAtTheDeadline) {
    const auto start = Clock::now();
    EXPECT_THROW(run_command({"sleep", "30"}, 300ms), std::runtime_error);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunCommand, AProgramThatClosesItsOutputAndGoesOnIsKilledAtTheDeadline) {
    const auto start = Clock::now();
    EXPECT_THROW(run_command({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, 300ms),
                 std::runtime_error);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunCommand, AProgramLeftRunningWithThePipeOpenHoldsNobody) {
    // The child ends at once; what it started keeps the pipe open for 30 s.
    const auto start = Clock::now();
    const CommandResult result = run_command({"sh", "-c", "sleep 30 & echo started"}, 10s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "started\n");
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunCommand, AProgramThatCannotStartIsNamed) {
    try {
        run_command({"no-such-program-here"});
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-program-here"), std::string::npos);
    }
}

}  // namespace
}  // namespace wallpaper
