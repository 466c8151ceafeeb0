// Measures what the switcher costs a machine it runs on all day, against the
// loopback picture server:
//
//   bench_switcher transfer [--https] [--megabytes N] [--runs N]
//       change_next (fetch, save, no-op apply) against `curl -s -o FILE URL`
//       for the same picture, alternating; median times and ratios.
//   bench_switcher memory [--https] [--megabytes N]
//       peak resident memory of a process that fetches one picture, minus the
//       same process without the fetch.
//   bench_switcher wait [--seconds N]
//       CPU time of the switching thread while it waits out an interval.
//   bench_switcher flush [--runs N]
//       what writing the picture through to the disk before the move costs,
//       beside change_next over HTTP, for pictures of 1, 5 and 20 MB.
//
// Each prints its figures as readable lines and as "figure NAME VALUE" lines
// for scripts/bench.sh. A child mode, `fetch-once`, is the process that the
// memory and transfer benchmarks start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_steps.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "tests/support/picture_server.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wallpaper::testing::PictureServer;
using wallpaper::testing::ServerOptions;
using wallpaper::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The system's roots, which curl and the program both load; the test CA goes
// on top.
constexpr const char* system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

struct Options {
    std::string mode;
    bool https = false;
    double megabytes = 20;
    int runs = 11;
    double seconds = 60;
    // fetch-once
    std::string host;
    std::string ca_file;
    std::string folder;
    std::string report;
    bool no_fetch = false;
};

Options parse_options(int argc, char** argv) {
    if (argc < 2) throw std::invalid_argument("no mode given");
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--https") {
            o.https = true;
            continue;
        }
        if (option == "--no-fetch") {
            o.no_fetch = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--megabytes") {
            o.megabytes = std::stod(value);
        } else if (option == "--runs") {
            o.runs = std::stoi(value);
        } else if (option == "--seconds") {
            o.seconds = std::stod(value);
        } else if (option == "--host") {
            o.host = value;
        } else if (option == "--ca") {
            o.ca_file = value;
        } else if (option == "--folder") {
            o.folder = value;
        } else if (option == "--report") {
            o.report = value;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (o.megabytes <= 0 || o.runs < 1 || o.seconds < 2) {
        throw std::invalid_argument("--megabytes > 0, --runs >= 1, --seconds >= 2");
    }
    return o;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void figure(const std::string& name, double value) {
    std::printf("figure %s %.4g\n", name.c_str(), value);
    std::fflush(stdout);
}

// ---- child processes ----

double cpu_ms(const rusage& usage) {
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double thread_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return cpu_ms(usage);
}

struct ChildResult {
    double wall_ms = 0;
    double cpu_ms = 0;  // user + system
};

// Runs `args` (PATH searched) to its end; throws unless it exits with 0.
ChildResult run_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (const int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) {
        throw std::runtime_error("cannot start " + args[0] + ": " +
                                 std::generic_category().message(error));
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    ChildResult result{ms_since(start), cpu_ms(usage)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " " + args[1] + " failed (status " +
                                 std::to_string(status) + ")");
    }
    return result;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- the server side ----

// A square BMP of about `megabytes` MiB (3 bytes a pixel).
int picture_side(double megabytes) {
    return static_cast<int>(std::ceil(std::sqrt(megabytes * 1048576.0 / 3.0)));
}

// A server with its certificates, and the trust files for each client.
struct Bench {
    Bench(bool https, double megabytes) : https(https) {
        ServerOptions options{.https = https,
                              .picture_width = picture_side(megabytes),
                              .picture_height = picture_side(megabytes),
                              .same_picture = true};
        if (https) {
            const auto pki = wallpaper::testing::make_test_pki();
            options.cert_pem = pki.localhost_cert_pem;
            options.key_pem = pki.localhost_key_pem;
            ca_file = (dir.path() / "ca.pem").string();
            wallpaper::testing::write_file(ca_file, pki.ca_cert_pem);
            // curl is given the same trust the program has: the system's
            // roots plus the test CA.
            bundle_file = (dir.path() / "bundle.pem").string();
            wallpaper::testing::write_file(
                bundle_file, wallpaper::testing::read_file(system_ca_bundle) + pki.ca_cert_pem);
        }
        server.emplace(options);
    }

    wallpaper::SwitcherSettings settings(const std::string& folder) const {
        wallpaper::SwitcherSettings s{
            .url_list =
                wallpaper::make_category_table(server->host(), server->host(), server->host()),
            .path = folder,
            .set_wallpaper = [](const std::string&) {},
        };
        s.limits.extra_ca_file = ca_file;
        return s;
    }

    // The category: 5 (https, in force at start-up) or 1 (http).
    void choose_category(wallpaper::WallpaperSwitcher& switcher) const {
        if (!https) switcher.change_type();
    }

    std::vector<std::string> fetch_once_args(const std::string& folder) const {
        std::vector<std::string> args{self_path(),    "fetch-once", "--host",
                                      server->host(), "--folder",   folder};
        if (https) {
            args.push_back("--https");
            args.push_back("--ca");
            args.push_back(ca_file);
        }
        return args;
    }

    bool https;
    TempDir dir;
    std::string ca_file;
    std::string bundle_file;
    std::optional<PictureServer> server;
};

void expect_size(const fs::path& file, std::size_t size) {
    const auto got = fs::file_size(file);
    if (got != size) {
        throw std::runtime_error(file.string() + " holds " + std::to_string(got) + " bytes, not " +
                                 std::to_string(size));
    }
}

// ---- transfer ----

int transfer(const Options& o) {
    const Bench bench(o.https, o.megabytes);
    const fs::path folder = bench.dir.path() / "switcher";
    const fs::path child_folder = bench.dir.path() / "child";
    const fs::path curl_file = bench.dir.path() / "curl.bmp";
    wallpaper::WallpaperSwitcher switcher(bench.settings(folder.string()));
    bench.choose_category(switcher);

    std::vector<std::string> curl{"curl", "-s", "-o", curl_file.string()};
    if (o.https) {
        curl.push_back("--cacert");
        curl.push_back(bench.bundle_file);
    }
    curl.push_back(switcher.current_url());
    const auto child = bench.fetch_once_args(child_folder.string());

    // Wall and CPU time. The CPU time is this thread's: curl runs the
    // transfer on the calling thread, and the server's threads stay out.
    auto time_switcher = [&] {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        switcher.change_next();
        return ChildResult{ms_since(start), thread_cpu_ms() - cpu_start};
    };
    // One of each to warm the page cache, the server and the TLS session.
    time_switcher();
    run_child(curl);
    run_child(child);
    const std::size_t size = bench.server->last_picture().size();

    std::vector<double> in_process, curl_ms, own_process, ratio, process_ratio;
    std::vector<double> in_process_cpu, curl_cpu, own_process_cpu, process_cpu_ratio;
    for (int run = 0; run < o.runs; ++run) {
        // Alternate who goes first, so neither always finds a warmer machine.
        ChildResult s, c, p;
        if (run % 2 == 0) {
            s = time_switcher();
            c = run_child(curl);
            p = run_child(child);
        } else {
            p = run_child(child);
            c = run_child(curl);
            s = time_switcher();
        }
        expect_size(switcher.filepath(), size);
        expect_size(curl_file, size);
        expect_size(child_folder / "img.jpg", size);
        in_process.push_back(s.wall_ms);
        curl_ms.push_back(c.wall_ms);
        own_process.push_back(p.wall_ms);
        ratio.push_back(s.wall_ms / c.wall_ms);
        process_ratio.push_back(p.wall_ms / c.wall_ms);
        in_process_cpu.push_back(s.cpu_ms);
        curl_cpu.push_back(c.cpu_ms);
        own_process_cpu.push_back(p.cpu_ms);
        process_cpu_ratio.push_back(p.cpu_ms / c.cpu_ms);
    }

    const std::string scheme = o.https ? "https" : "http";
    std::printf(
        "transfer %s, %.1f MB picture, %d alternating runs (medians; wall, CPU):\n"
        "  change_next in this process       %7.1f ms %7.1f ms\n"
        "  change_next in a process of its own %5.1f ms %7.1f ms\n"
        "  curl -s -o FILE URL               %7.1f ms %7.1f ms\n"
        "  ratio change_next / curl          %7.3f (goal: at most 1.05)\n"
        "  ratio own process / curl          %7.3f    %7.3f\n",
        scheme.c_str(), static_cast<double>(size) / 1048576.0, o.runs, median(in_process),
        median(in_process_cpu), median(own_process), median(own_process_cpu), median(curl_ms),
        median(curl_cpu), median(ratio), median(process_ratio), median(process_cpu_ratio));
    figure("transfer_" + scheme + "_switcher_ms", median(in_process));
    figure("transfer_" + scheme + "_process_ms", median(own_process));
    figure("transfer_" + scheme + "_curl_ms", median(curl_ms));
    figure("transfer_" + scheme + "_ratio", median(ratio));
    figure("transfer_" + scheme + "_process_ratio", median(process_ratio));
    figure("transfer_" + scheme + "_switcher_cpu_ms", median(in_process_cpu));
    figure("transfer_" + scheme + "_process_cpu_ms", median(own_process_cpu));
    figure("transfer_" + scheme + "_curl_cpu_ms", median(curl_cpu));
    figure("transfer_" + scheme + "_process_cpu_ratio", median(process_cpu_ratio));
    return 0;
}

// ---- memory ----

// The peak resident set of this process's image. rusage's ru_maxrss is no
// use here: a spawned child inherits the parent's high-water mark at exec.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Runs a fetch-once child and gives its peak resident set in MiB.
double child_peak_mb(std::vector<std::string> args, const fs::path& report) {
    args.push_back("--report");
    args.push_back(report.string());
    run_child(args);
    return std::stod(wallpaper::testing::read_file(report)) / 1024.0;
}

int memory(const Options& o) {
    const Bench big(o.https, o.megabytes);
    const Bench small(o.https, 0.0001);  // a few pixels
    const std::string folder = (big.dir.path() / "child").string();
    const fs::path report = big.dir.path() / "peak";

    std::vector<double> idle, fetch_big, fetch_small;
    for (int run = 0; run < 3; ++run) {
        auto no_fetch = big.fetch_once_args(folder);
        no_fetch.push_back("--no-fetch");
        idle.push_back(child_peak_mb(no_fetch, report));
        fetch_big.push_back(child_peak_mb(big.fetch_once_args(folder), report));
        expect_size(fs::path(folder) / "img.jpg", big.server->last_picture().size());
        fetch_small.push_back(child_peak_mb(small.fetch_once_args(folder), report));
    }
    const std::string scheme = o.https ? "https" : "http";
    const double picture_mb = static_cast<double>(big.server->last_picture().size()) / 1048576.0;
    const double over_idle = median(fetch_big) - median(idle);
    const double over_small = median(fetch_big) - median(fetch_small);
    std::printf(
        "memory %s, %.1f MB picture (peak resident set, medians of 3):\n"
        "  process without a fetch         %8.2f MB\n"
        "  process fetching a tiny picture %8.2f MB\n"
        "  process fetching the picture    %8.2f MB\n"
        "  fetch minus idle                %8.2f MB (goal: under 4)\n"
        "  fetch minus tiny fetch          %8.2f MB\n",
        scheme.c_str(), picture_mb, median(idle), median(fetch_small), median(fetch_big), over_idle,
        over_small);
    figure("memory_" + scheme + "_idle_mb", median(idle));
    figure("memory_" + scheme + "_fetch_mb", median(fetch_big));
    figure("memory_" + scheme + "_over_idle_mb", over_idle);
    figure("memory_" + scheme + "_over_tiny_mb", over_small);
    return 0;
}

int fetch_once(const Options& o) {
    if (o.host.empty() || o.folder.empty()) throw std::invalid_argument("--host and --folder");
    wallpaper::SwitcherSettings s{
        .url_list = wallpaper::make_category_table(o.host, o.host, o.host),
        .path = o.folder,
        .set_wallpaper = [](const std::string&) {},
    };
    s.limits.extra_ca_file = o.ca_file;
    wallpaper::WallpaperSwitcher switcher(std::move(s));
    if (!o.https) switcher.change_type();
    if (!o.no_fetch) switcher.change_next();
    if (!o.report.empty()) {
        wallpaper::testing::write_file(o.report, std::to_string(peak_rss_kb()) + "\n");
    }
    return 0;
}

// ---- flush ----

// The file steps of a save, as the program makes them (write, flush, close,
// rename, flush of the folder) or as they were before the flushes. Returns
// the time the flushes took.
double save(const fs::path& part, const fs::path& target, const std::string& data, bool flush) {
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot create " + part.string());
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + part.string());
        }
        done += static_cast<std::size_t>(written);
    }
    double flush_ms = 0;
    auto timed_fsync = [&](int descriptor) {
        const auto start = Clock::now();
        if (::fsync(descriptor) != 0) throw std::runtime_error("fsync failed");
        flush_ms += ms_since(start);
    };
    if (flush) timed_fsync(fd);
    ::close(fd);
    if (::rename(part.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("cannot move " + part.string());
    }
    if (flush) {
        const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) throw std::runtime_error("cannot open " + target.parent_path().string());
        timed_fsync(folder);
        ::close(folder);
    }
    return flush_ms;
}

// Writes back what the page cache holds for the folder's file system, so that
// every timed step starts with nothing of an earlier one left to write.
void settle(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + folder.string());
    ::syncfs(fd);
    ::close(fd);
}

int flush(const Options& o) {
    std::printf(
        "flush: change_next over HTTP, and the save alone with and without the flush,\n"
        "%d alternating runs per size (medians, ms; flush: the fsync calls of the save with it):\n"
        "  picture     change_next  save without  save with   flush   flush / change_next\n",
        o.runs);
    struct Point {
        double megabytes;
        double flush_ms;
    };
    std::vector<Point> points;
    for (const double megabytes : {1.0, 5.0, 20.0}) {
        const Bench bench(false, megabytes);
        const fs::path folder = bench.dir.path() / "switcher";
        wallpaper::WallpaperSwitcher switcher(bench.settings(folder.string()));
        bench.choose_category(switcher);
        switcher.change_next();  // warms the server and makes the folder
        const std::string data = bench.server->last_picture();
        const fs::path target = folder / "saved.jpg";
        const fs::path part = folder / "saved.jpg.part";

        std::vector<double> transfer_ms, without_ms, with_ms, flush_ms, share;
        for (int run = 0; run < o.runs; ++run) {
            double transfer = 0, without = 0, with = 0, flushed = 0;
            auto time = [&](double& into, auto&& step) {
                settle(folder);
                const auto start = Clock::now();
                step();
                into = ms_since(start);
            };
            auto fetch = [&] { time(transfer, [&] { switcher.change_next(); }); };
            auto plain = [&] { time(without, [&] { save(part, target, data, false); }); };
            auto flushing = [&] { time(with, [&] { flushed = save(part, target, data, true); }); };
            if (run % 2 == 0) {
                fetch();
                plain();
                flushing();
            } else {
                flushing();
                plain();
                fetch();
            }
            expect_size(target, data.size());
            transfer_ms.push_back(transfer);
            without_ms.push_back(without);
            with_ms.push_back(with);
            flush_ms.push_back(flushed);
            share.push_back(flushed / transfer);
        }
        const double size_mb = static_cast<double>(data.size()) / 1048576.0;
        std::printf("  %5.1f MB  %10.1f  %12.1f  %9.1f  %6.1f  %8.3f\n", size_mb,
                    median(transfer_ms), median(without_ms), median(with_ms), median(flush_ms),
                    median(share));
        const std::string name = "flush_" + std::to_string(static_cast<int>(megabytes)) + "mb";
        figure(name + "_bytes", static_cast<double>(data.size()));
        figure(name + "_transfer_ms", median(transfer_ms));
        figure(name + "_save_without_ms", median(without_ms));
        figure(name + "_save_with_ms", median(with_ms));
        figure(name + "_ms", median(flush_ms));
        figure(name + "_share", median(share));
        points.push_back({size_mb, median(flush_ms)});
    }
    // A straight line through the smallest and the largest picture: the
    // flush's fixed part and its part per megabyte.
    const Point& small = points.front();
    const Point& large = points.back();
    const double per_mb = (large.flush_ms - small.flush_ms) / (large.megabytes - small.megabytes);
    const double fixed = small.flush_ms - per_mb * small.megabytes;
    std::printf("  growth: about %.2f ms + %.3f ms per MB\n", fixed, per_mb);
    figure("flush_fixed_ms", fixed);
    figure("flush_per_mb_ms", per_mb);
    return 0;
}

// ---- wait ----

std::set<std::string> task_ids() {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// Nanoseconds the thread has run on a CPU (the scheduler's own count, finer
// than the clock ticks of utime and stime).
double thread_runtime_ns(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    double runtime = -1;
    if (!(in >> runtime)) throw std::runtime_error("cannot read schedstat of thread " + tid);
    return runtime;
}

// Times the thread was woken up, of its own accord or not.
long thread_switches(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/status");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

int waiting(const Options& o) {
    PictureServer server({});
    TempDir dir;
    wallpaper::WallpaperSwitcher switcher(
        {.url_list = wallpaper::make_category_table(server.host(), server.host(), server.host()),
         .path = dir.str(),
         .set_wallpaper = [](const std::string&) {}});
    switcher.change_type();
    std::ostringstream minutes;
    minutes.precision(10);
    minutes << o.seconds / 60.0;
    switcher.set_interval_text(minutes.str());
    // One fetch first: the server starts its worker threads with its first
    // connection, and they must not be taken for the switching thread.
    switcher.change_next();
    const std::size_t served_before = server.pictures_served();

    const auto before = task_ids();
    switcher.start();
    // The wait begins once the picture is saved.
    const bool saved = wallpaper::testing::eventually(
        [&] {
            const std::string picture = server.last_picture();
            return server.pictures_served() == served_before + 1 &&
                   wallpaper::testing::read_file(switcher.filepath()) == picture;
        },
        10s);
    if (!saved) throw std::runtime_error("the switching thread saved no picture");
    std::vector<std::string> fresh;
    for (const auto& id : task_ids()) {
        if (!before.contains(id)) fresh.push_back(id);
    }
    if (fresh.size() != 1) {
        throw std::runtime_error("expected one new thread, found " + std::to_string(fresh.size()));
    }
    const std::string tid = fresh.front();

    const double measured = o.seconds - 1;  // ends before the wait does
    const double cpu_before = thread_runtime_ns(tid);
    const long switches_before = thread_switches(tid);
    std::this_thread::sleep_for(std::chrono::duration<double>(measured));
    const double cpu_ms = (thread_runtime_ns(tid) - cpu_before) / 1e6;
    const long wakeups = thread_switches(tid) - switches_before;
    if (server.pictures_served() != served_before + 1) {
        throw std::runtime_error("the wait ended early");
    }

    std::printf(
        "wait: switching thread over %.0f s of a %.0f s interval:\n"
        "  CPU time                        %8.3f ms (goal: under 5)\n"
        "  context switches                %8ld\n",
        measured, o.seconds, cpu_ms, wakeups);
    figure("wait_seconds", measured);
    figure("wait_cpu_ms", cpu_ms);
    figure("wait_switches", static_cast<double>(wakeups));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        if (o.mode == "transfer") return transfer(o);
        if (o.mode == "memory") return memory(o);
        if (o.mode == "wait") return waiting(o);
        if (o.mode == "flush") return flush(o);
        if (o.mode == "fetch-once") return fetch_once(o);
        throw std::invalid_argument("unknown mode " + o.mode);
    } catch (const std::exception& e) {
        std::cerr << "bench_switcher: " << e.what() << "\n"
                  << "usage: bench_switcher transfer|memory [--https] [--megabytes N] [--runs N]\n"
                     "       bench_switcher wait [--seconds N]\n"
                     "       bench_switcher flush [--runs N]\n";
        return 1;
    }
}
