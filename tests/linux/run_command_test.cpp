// Running the desktops' setting programs: exact arguments, their output, and
// one deadline for the whole child, whatever it leaves running.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http_client.h"
#include "platform/run_command.h"
#include "tests/support/test_support.h"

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

// A loopback listener that takes connections and never answers.
class SilentService {
public:
    SilentService() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentService() { ::close(listener_); }
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/picture"; }
    // True once a connection has come, within `limit`.
    bool connected(std::chrono::milliseconds limit) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
        accepted_ = ::accept(listener_, nullptr, nullptr);
        return accepted_ >= 0;
    }

private:
    int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int accepted_ = -1;
    int port_ = 0;
};

// While a fetch holds its socket open on another thread, a desktop's program
// sees no descriptor of this process but the three it is given.
TEST(RunCommand, AProgramGetsOnlyItsThreeDescriptorsWhileAFetchIsOpen) {
    SilentService service;
    std::atomic<bool> cancel{false};
    std::thread fetch([&] {
        HttpLimits limits;
        limits.cancel = &cancel;
        try {
            http_get(service.url(), limits, [](const char*, std::size_t) {});
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(service.connected(20s));
    // A file of this process's own, open meanwhile without close-on-exec.
    testing::TempDir dir;
    const std::string file = (dir.path() / "open").string();
    std::ofstream(file) << "x";
    FILE* held = std::fopen(file.c_str(), "r");
    // "ls -l" also lists the descriptor it reads the folder with: that one
    // points back at the folder.
    const CommandResult listed = run_command({"ls", "-l", "/proc/self/fd"});
    std::fclose(held);
    cancel = true;
    fetch.join();
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    std::istringstream lines(listed.output);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;  // "total 0"
        const std::string target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        const std::string before = line.substr(0, arrow);
        seen.push_back(before.substr(before.rfind(' ') + 1) + " -> " + target);
    }
    ASSERT_EQ(seen.size(), 3u) << listed.output;
    EXPECT_EQ(seen[0], "0 -> /dev/null");
    EXPECT_TRUE(seen[1].starts_with("1 -> pipe:")) << seen[1];
    EXPECT_TRUE(seen[2].starts_with("2 -> pipe:")) << seen[2];
}

// At the deadline, what the program started goes with it.
TEST(RunCommand, AtTheDeadlineWhatTheProgramStartedIsKilledToo) {
    testing::TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    EXPECT_THROW(run_command({"sh", "-c", "sleep 60 & echo $! > '" + pid_file + "'; wait"}, 1s),
                 std::runtime_error);
    std::ifstream in(pid_file);
    pid_t started = 0;
    ASSERT_TRUE(in >> started) << "the program did not start its own";
    // Gone, or a zombie waiting for whoever inherited it.
    const auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    const auto deadline = Clock::now() + 10s;
    while (!gone() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone()) << "process " << started << " still runs";
    if (!gone()) ::kill(started, SIGKILL);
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
