#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"

extern char** environ;

// Many switching cycles at interval 0 against the loopback server, good
// pictures alternating with every way a fetch fails. WALLPAPER_SOAK_CYCLES
// sets the number (scripts/bench.sh runs 10000); the default is CI's short
// form. WALLPAPER_SOAK_SAMPLES names a file that receives "cycle descriptors
// private_bytes" for every cycle (private: the resident anonymous memory).
namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::read_file;

int soak_cycles() {
    const char* text = std::getenv("WALLPAPER_SOAK_CYCLES");
    // Under the sanitizers the resident set is not measured (see below), and
    // 200 cycles meet every kind of answer many times over; the plain build's
    // default leaves room to see growth.
    const int cycles = text ? std::atoi(text) : testing::built_with_sanitizer ? 200 : 500;
    return cycles >= 200 ? cycles : 200;  // the baseline is taken at cycle 100
}

// Good answers: plain, coded, and at the end of redirects.
constexpr Fault good_kinds[] = {Fault::none, Fault::gzip, Fault::redirect_3};

constexpr Fault fault_kinds[] = {
    Fault::not_found_html, Fault::server_error, Fault::empty_ok, Fault::html_ok,
    Fault::cut_short,      Fault::reset,        Fault::oversize, Fault::redirect_loop,
    Fault::redirect_file,  Fault::redirect_11,  Fault::stall,
};

// The picture server as a process of its own: in this one its worker threads
// would warm up malloc arenas of their own for thousands of requests, and the
// resident set would say more about the server than about the switcher.
class ServerProcess {
public:
    ServerProcess() {
        const std::string pki = (dir_.path() / "pki").string();
        const std::string ready = (dir_.path() / "ready").string();
        const char* argv[] = {PICTURE_SERVER_PROGRAM, "--pki-dir",   pki.c_str(),
                              "--ready-file",         ready.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("cannot start " + std::string(argv[0]));
        }
        if (!testing::eventually([&] { return !read_file(ready).empty(); }, 30s)) {
            throw std::runtime_error("the picture server did not start");
        }
        std::istringstream(read_file(ready)) >> http_port_;
    }
    ~ServerProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string host() const { return "localhost:" + std::to_string(http_port_); }
    void set_fault(Fault fault) { control(std::string("fault?name=") + fault_name(fault)); }
    std::string last_picture() { return control("last"); }
    void clear_log() { control("clear"); }

private:
    std::string control(const std::string& command) {
        std::string body;
        const HttpResponse response =
            http_get("http://" + host() + "/_control/" + command, {},
                     [&](const char* data, std::size_t size) { body.append(data, size); });
        if (response.status != 200) throw std::runtime_error("control " + command + " refused");
        return body;
    }

    testing::TempDir dir_;
    pid_t pid_ = 0;
    int http_port_ = 0;
};

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own
}

// Waits for the server's side of the last connections to close.
std::size_t settled_descriptors() {
    std::size_t last = open_descriptors();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::size_t now = open_descriptors();
        if (now == last) break;
        last = now;
    }
    return last;
}

long resident_kb() {
    std::ifstream in("/proc/self/statm");
    long size = 0;
    long resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident anonymous memory (RssAnon), the counterpart of Windows's private
// bytes that are in use.
long private_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    }
    return 0;
}

TEST(Soak, ManyCyclesKeepThePictureWholeAndLeaveNothingBehind) {
    const int cycles = soak_cycles();
    ServerProcess server;
    testing::TempDir folder;
    std::size_t applied = 0;
    std::string applied_bytes;
    WallpaperSwitcher switcher(
        {.url_list = make_category_table(server.host(), server.host(), server.host()),
         .path = folder.str(),
         .set_wallpaper =
             [&](const std::string& path) {
                 ++applied;
                 applied_bytes = read_file(path);
             },
         // The idle limit ends a stall within a second, yet leaves a good
         // answer room on a loaded machine under a sanitizer (200 ms once cut
         // a three-hop redirect short); the total one only bounds a cycle on
         // a slow machine.
         .limits = {.connect_timeout = 2s,
                    .idle_timeout = 750ms,
                    .total_timeout = 5s,
                    .max_body_bytes = 64 * 1024},
         // Thousands of cycles: as fast as they go, not a second each.
         .shortest_cycle = 0ms});
    switcher.change_type();  // category 1, plain HTTP
    switcher.set_interval_text("0");

    std::ofstream samples;
    if (const char* file = std::getenv("WALLPAPER_SOAK_SAMPLES")) {
        samples.open(file);
        ASSERT_TRUE(samples) << file;
        samples << "# cycle descriptors private_bytes\n";
    }

    std::string previous;
    std::size_t baseline_fds = 0;
    long baseline_kb = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const bool good = cycle % 2 == 1;
        const Fault fault = good ? good_kinds[(cycle / 2) % std::size(good_kinds)]
                                 : fault_kinds[(cycle / 2) % std::size(fault_kinds)];
        server.set_fault(fault);
        const std::size_t applied_before = applied;

        ASSERT_EQ(switcher.run_cycle(), good) << "cycle " << cycle << ": " << fault_name(fault);
        if (good) {
            previous = server.last_picture();
            ASSERT_EQ(applied, applied_before + 1) << "cycle " << cycle;
            ASSERT_EQ(applied_bytes, previous) << "cycle " << cycle;
        } else {
            ASSERT_EQ(applied, applied_before) << "cycle " << cycle;
        }
        ASSERT_EQ(read_file(switcher.filepath()), previous)
            << "cycle " << cycle << ": " << fault_name(fault);
        ASSERT_EQ(testing::folder_entries(folder.path()), std::vector<std::string>{"img.jpg"})
            << "cycle " << cycle << ": " << fault_name(fault);

        if (cycle % 100 == 0) server.clear_log();  // the log would grow with the run
        if (samples.is_open()) {
            samples << cycle << ' ' << open_descriptors() << ' ' << private_kb() * 1024 << '\n';
        }
        if (cycle == 100) {
            baseline_fds = settled_descriptors();
            baseline_kb = resident_kb();
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(testing::eventually([&] { return open_descriptors() <= baseline_fds; }, 3s))
        << open_descriptors() << " descriptors open, " << baseline_fds << " after cycle 100";
    const long grown_kb = resident_kb() - baseline_kb;
    std::printf("soak: %d cycles in %.1f s; resident set %+ld kB since cycle 100\n", cycles,
                std::chrono::duration<double>(took).count(), grown_kb);
    // The sanitizers' allocators hold freed memory back on purpose, so the
    // resident set says nothing there; their leak check runs at exit instead.
    if (!testing::built_with_sanitizer) {
        EXPECT_LE(grown_kb, 1024);
    }
}

}  // namespace
}  // namespace wallpaper
