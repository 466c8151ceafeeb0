#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/run_command.h"

extern char** environ;

namespace wallpaper {
namespace {

// Output beyond this is dropped: the callers read a line or two.
constexpr std::size_t max_output = 64 * 1024;

// The system's reason, in Chinese for the usual ones; the setters' messages
// carry it to the user.
std::string error_text(int error) {
    switch (error) {
        case ENOENT:
            return "系统里没有这个程序";
        case EACCES:
            return "没有执行它的权限";
        case ENOMEM:
        case EAGAIN:
            return "系统资源不足";
        default:
            return std::string("系统错误 ") + std::to_string(error) + "：" + std::strerror(error);
    }
}

class Pipe {
public:
    Pipe() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) {
            throw std::runtime_error("无法建立管道：" + error_text(errno));
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return ends_[0]; }
    int write_end() const { return ends_[1]; }
    void close_read() { close_end(ends_[0]); }
    void close_write() { close_end(ends_[1]); }

private:
    static void close_end(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int ends_[2]{-1, -1};
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

std::string command_name(const std::vector<std::string>& argv) { return "“" + argv[0] + "”"; }

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty()) throw std::invalid_argument("run_command: no program");
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    Pipe output;
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), output.write_end(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), output.write_end(), 2);
    // Only 0, 1 and 2 reach the program: a descriptor some library opened
    // without close-on-exec (a fetch's socket, another thread's file) stays
    // here.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    // A group of its own, so that a time-out ends what it started too.
    SpawnAttributes attributes;
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(attributes.get(), 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), attributes.get(),
                                       args.data(), environ);
    if (spawned != 0) {
        throw std::runtime_error("无法启动命令" + command_name(argv) + "：" + error_text(spawned));
    }
    output.close_write();

    CommandResult result;
    // One deadline for the whole child: its output, its end, and its kill.
    // The child's end is watched beside its output, so a program it left
    // running with the pipe open (a daemon it started) holds nobody here.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr std::chrono::milliseconds exit_check{20};
    int status = 0;
    bool ended = false;
    bool output_open = true;
    while (!ended) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ended = true;
        } else if (done < 0 && errno != EINTR) {
            throw std::runtime_error("无法等待命令" + command_name(argv) + "结束：" +
                                     error_text(errno));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!ended && left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throw std::runtime_error("命令" + command_name(argv) + "在 " +
                                     std::to_string(timeout.count()) + " 毫秒内没有结束，已被终止");
        }
        // Once the child has ended, only what is already in the pipe is read.
        const int wait_ms =
            ended || !output_open ? 0 : static_cast<int>(std::min(left, exit_check).count());
        if (!output_open) {
            if (!ended) ::poll(nullptr, 0, static_cast<int>(std::min(left, exit_check).count()));
            continue;
        }
        for (;;) {
            pollfd watched{output.read_end(), POLLIN, 0};
            const int ready = ::poll(&watched, 1, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[4096];
            const ssize_t got = ::read(output.read_end(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {  // every writer has gone
                output_open = false;
                break;
            }
            const std::size_t room = max_output - std::min(max_output, result.output.size());
            result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            // Back to the child's end and the deadline; after its end, a
            // program it left behind may write for ever, so only until full.
            if (!ended || result.output.size() >= max_output) break;
        }
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool program_in_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (dir.empty()) dir = ".";
        if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace wallpaper
