#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_command.h"

extern char** environ;

// The real programs a desktop session is made of, started for one test and
// ended with it: an X server (Xvfb), a D-Bus session bus, a sway compositor.
namespace wallpaper::testing {

// Sets environment variables for the life of the object, then puts the old
// values back.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // An empty value removes the variable.
    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value.empty()) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A process that runs in the background until the object goes.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    // Starts argv; with `fd3`, that descriptor becomes the child's 3.
    explicit BackgroundProcess(const std::vector<std::string>& argv, int fd3 = -1,
                               const std::string& log = "/dev/null") {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        // Its own process group, so that what it starts ends with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int failed =
            posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (failed) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    BackgroundProcess& operator=(BackgroundProcess&& other) noexcept {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
        return *this;
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ < 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Waits up to `limit` for it to end; its exit code, or nothing if it
    // still runs (or a signal ended it: -1).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
    }
    void stop() {
        if (pid_ < 0) return;
        ::kill(-pid_, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(5))) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int exit_status_ = 0;
};

// Xvfb on a display number of its own choosing.
class VirtualScreen {
public:
    explicit VirtualScreen(const std::string& size = "320x240x24") {
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        process_ = BackgroundProcess(
            {"Xvfb", "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp"}, ends[1]);
        ::close(ends[1]);
        std::string number;
        char c;
        while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(ends[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        name_ = ":" + number;
    }
    const std::string& name() const { return name_; }

private:
    BackgroundProcess process_;
    std::string name_;
};

// A D-Bus session bus; the environment points at it while the object lives,
// and the services it starts (dconf, xfconfd) keep their files under
// `config_home`.
class SessionBus {
public:
    explicit SessionBus(const std::string& config_home) {
        environment_.set("XDG_CONFIG_HOME", config_home);
        environment_.set("GSETTINGS_BACKEND", "dconf");
        const CommandResult started =
            run_command({"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1",
                         "--print-pid=1"});
        const auto line_end = started.output.find('\n');
        if (started.exit_code != 0 || line_end == std::string::npos) {
            throw std::runtime_error("dbus-daemon did not start: " + started.output);
        }
        pid_ = std::stoi(started.output.substr(line_end + 1));
        environment_.set("DBUS_SESSION_BUS_ADDRESS", started.output.substr(0, line_end));
    }
    ~SessionBus() {
        // The services it started end with it: they lose their bus.
        ::kill(pid_, SIGTERM);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

private:
    ScopedEnvironment environment_;
    pid_t pid_ = -1;
};

// sway on its headless back end (no screen, no GPU), with one output, working
// in `dir`: a command sway were made to run would leave its files there. sway
// will not run as root; under root it runs in a user namespace of its own,
// where it is no root, but the files it makes and reads are still root's (the
// tests' own user's), as a session's compositor shares its user with the
// programs in it.
class HeadlessSway {
public:
    HeadlessSway(const std::filesystem::path& dir, const std::string& resolution)
        : runtime_(dir / "sway-runtime"), log_(dir / "sway.log") {
        namespace fs = std::filesystem;
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms(0700));
        if (::geteuid() == 0) as_user_ = {"unshare", "--user"};
        const auto config = dir / "sway.config";
        std::ofstream(config) << "output HEADLESS-1 resolution " << resolution << "\n";
        ScopedEnvironment environment;
        environment.set("XDG_RUNTIME_DIR", runtime_.string());
        environment.set("WLR_BACKENDS", "headless");
        environment.set("WLR_LIBINPUT_NO_DEVICES", "1");
        environment.set("WLR_RENDERER", "pixman");
        environment.set("HOME", runtime_.string());
        environment.set("DISPLAY", "");
        environment.set("WAYLAND_DISPLAY", "");
        auto command = as_user_;
        command.insert(command.end(), {"env", "-C", dir.string(), "sway", "-c", config.string()});
        process_ = BackgroundProcess(command, -1, log_.string());
        for (int i = 0; i < 200 && (socket_.empty() || !fs::exists(runtime_ / "wayland-1")); ++i) {
            for (const auto& entry : fs::directory_iterator(runtime_)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("sway-ipc.", 0) == 0) socket_ = entry.path().string();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (socket_.empty() || !fs::exists(runtime_ / "wayland-1")) {
            throw std::runtime_error("sway did not start: " + log());
        }
    }

    // Points the environment at this sway, as a session inside it sees it.
    void enter(ScopedEnvironment& environment) const {
        environment.set("XDG_RUNTIME_DIR", runtime_.string());
        environment.set("WAYLAND_DISPLAY", "wayland-1");
        environment.set("SWAYSOCK", socket_);
        environment.set("XDG_CURRENT_DESKTOP", "sway");
        environment.set("XDG_SESSION_TYPE", "wayland");
        environment.set("DISPLAY", "");
    }
    // The output as a PNG file (grim), or an empty path when grim failed.
    std::filesystem::path screenshot() const {
        const auto shot = runtime_ / "shot.png";
        auto grim = as_user_;
        grim.insert(grim.end(), {"env", "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "WAYLAND_DISPLAY=wayland-1", "grim", shot.string()});
        return run_command(grim).exit_code == 0 ? shot : std::filesystem::path{};
    }
    // swaymsg -t get_tree: every window sway manages, as JSON.
    std::string tree() const {
        return run_command({"swaymsg", "-s", socket_, "-t", "get_tree"}).output;
    }
    std::string log() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path runtime_, log_;
    std::vector<std::string> as_user_;
    std::string socket_;
    BackgroundProcess process_;
};

}  // namespace wallpaper::testing
