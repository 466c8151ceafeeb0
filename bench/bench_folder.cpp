// Measures what a cycle of a folder category costs once the folder has been
// listed, as the folder grows from 10 to 100,000 pictures (in one folder, and
// spread over 1,000 subfolders), against the floor of copying one picture
// into place:
//
//   bench_folder [--runs N] [--label NAME]
//
// A cycle here is change_next with a no-op wallpaper call: the source's check
// of its folders, the pick, the copy into a part file written through to the
// disk, the move over img.jpg. The floor is the copy and the move alone, of a
// picture of the same folder picked at random. Runs alternate between the
// folders and between cycle and floor; each timed step starts with nothing
// left to write (syncfs). The folders are made in TMPDIR (the label names
// it in the figures). Prints readable lines and "figure NAME VALUE" lines for
// scripts/bench.sh.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/folder_walk.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/sources/picture_fetcher.h"
#include "tests/support/picture_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wallpaper::testing::TempDir;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void figure(const std::string& name, double value) {
    std::printf("figure %s %.4g\n", name.c_str(), value);
}

// The resident set of this process now, in kB.
long resident_kb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    std::fclose(status);
    return kb;
}

// Writes back what the page cache holds for the folder's file system.
void settle(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + folder.string());
    ::syncfs(fd);
    ::close(fd);
}

// "p12": a name and a number (built by appending; GCC 12 warns wrongly about
// a literal put before a number's text in an optimised build).
std::string numbered(const char* name, int number) {
    std::string text = name;
    text += std::to_string(number);
    return text;
}

// Writes the file, then reads it once: the first read of a file updates its
// access time (relatime), which a cycle would otherwise pay on a folder's
// first pass through its pictures and not on a small folder's later ones.
void write_small_file(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    if (fd < 0 || ::read(fd, &byte, 1) != 1)
        throw std::runtime_error("cannot read " + path.string());
    ::close(fd);
}

// A folder of `files` small BMPs over `folders` folders (the root alone, or
// that many subfolders of it), and a switcher whose category 5 takes from it.
struct Setup {
    Setup(int files, int folders, const fs::path& under) : files(files), folders(folders) {
        root = under / (numbered("pictures-", files) + numbered("-", folders));
        fs::create_directories(root);
        for (int folder = 0; folder < folders; ++folder) {
            const fs::path dir = folders == 1 ? root : root / numbered("d", folder);
            fs::create_directories(dir);
            for (int i = folder; i < files; i += folders) {
                const fs::path path = dir / (numbered("p", i) + ".bmp");
                write_small_file(path,
                                 wallpaper::testing::make_bmp(4, 4, 7, static_cast<unsigned>(i)));
                paths.push_back(path.string());
            }
        }
        const fs::path image_folder = under / ("switcher-" + name());
        wallpaper::SwitcherSettings settings;
        settings.path = image_folder.string();
        settings.set_wallpaper = [](const std::string&) {};
        settings.sources[4].kind = wallpaper::SourceKind::folder;
        settings.sources[4].folder = root.string();
        switcher = std::make_unique<wallpaper::WallpaperSwitcher>(std::move(settings));
        image_file = (image_folder / "img.jpg").string();
    }
    std::string name() const {
        return std::to_string(files) + (folders > 1 ? numbered("x", folders) : "");
    }

    int files;
    int folders;
    fs::path root;
    std::vector<std::string> paths;  // every picture, for the floor's picks
    std::unique_ptr<wallpaper::WallpaperSwitcher> switcher;
    std::string image_file;
    std::vector<wallpaper::FolderStamp> stamps;
    double first_ms = 0;
    long list_kb = 0;  // what the first listing added to the resident set
    std::vector<double> cycle_ms, floor_ms, check_us;
};

int run(int runs, const std::string& label) {
    const TempDir dir;
    std::vector<std::unique_ptr<Setup>> setups;
    for (const auto& [files, folders] :
         {std::pair{10, 1}, {1'000, 1}, {100'000, 1}, {100'000, 1'000}}) {
        const auto start = Clock::now();
        setups.push_back(std::make_unique<Setup>(files, folders, dir.path()));
        std::printf("made %s pictures in %.1f s\n", setups.back()->name().c_str(),
                    ms_since(start) / 1000);
    }
    // The floor: a picture of the same folder, picked at random here, copied
    // into a part file and moved over the image file with the steps the
    // cycle takes, without the source.
    const std::atomic<bool> quitting{false};
    std::mt19937 random(12345);
    auto copy_one = [&](const Setup& setup) {
        wallpaper::PartFileFetcher copier(
            [&](unsigned) { return setup.image_file + ".floor.part"; }, {}, quitting);
        const std::size_t at =
            std::uniform_int_distribution<std::size_t>(0, setup.paths.size() - 1)(random);
        copier.copy_file(setup.paths[at]).replace(setup.image_file);
    };

    settle(dir.path());
    for (auto& setup : setups) {
        const long before = resident_kb();
        const auto start = Clock::now();
        setup->switcher->change_next();  // lists the folder
        setup->first_ms = ms_since(start);
        setup->list_kb = resident_kb() - before;
        setup->stamps = wallpaper::walk_folder(setup->root.string()).folders;
        copy_one(*setup);
    }
    auto timed = [&](std::vector<double>& into, auto&& step) {
        settle(dir.path());
        const auto start = Clock::now();
        step();
        into.push_back(ms_since(start));
    };
    for (int run = 0; run < runs; ++run) {
        // Alternating orders, so no folder and no step always comes first.
        std::vector<Setup*> order;
        for (auto& setup : setups) order.push_back(setup.get());
        if (run % 2 == 1) std::reverse(order.begin(), order.end());
        for (Setup* setup : order) {
            auto cycle = [&] { timed(setup->cycle_ms, [&] { setup->switcher->change_next(); }); };
            auto floor = [&] { timed(setup->floor_ms, [&] { copy_one(*setup); }); };
            if (run % 4 < 2) {
                cycle();
                floor();
            } else {
                floor();
                cycle();
            }
            // The check alone, many times: too short to time once.
            constexpr int checks = 50;
            const auto start = Clock::now();
            for (int i = 0; i < checks; ++i) {
                if (!wallpaper::folders_unchanged(setup->stamps)) {
                    throw std::runtime_error("the folder changed during the run");
                }
            }
            setup->check_us.push_back(ms_since(start) * 1000 / checks);
        }
    }

    const double smallest = median(setups.front()->cycle_ms);
    std::printf(
        "folder cycle after the first listing (%s), %d alternating runs (medians; floor: a\n"
        "random picture of the folder copied into place without the source; check: the\n"
        "stamps of every folder compared once, in microseconds):\n"
        "  pictures (x folders)   first cycle ms   list kB   cycle ms   floor ms   / floor"
        "   / 10 pictures   check us\n",
        label.c_str(), runs);
    for (const auto& setup : setups) {
        const double cycle = median(setup->cycle_ms);
        const double floor = median(setup->floor_ms);
        const double check = median(setup->check_us);
        std::printf("  %-20s %14.1f %9ld %10.3f %10.3f %9.2f %15.3f %10.1f\n",
                    setup->name().c_str(), setup->first_ms, setup->list_kb, cycle, floor,
                    cycle / floor, cycle / smallest, check);
        const std::string name = "folder_" + label + "_" + setup->name();
        figure(name + "_first_ms", setup->first_ms);
        figure(name + "_list_mb", static_cast<double>(setup->list_kb) / 1024);
        figure(name + "_cycle_ms", cycle);
        figure(name + "_floor_ms", floor);
        figure(name + "_over_floor", cycle / floor);
        figure(name + "_ratio", cycle / smallest);
        figure(name + "_check_us", check);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int runs = 21;
        std::string label = "disk";
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--runs" && i + 1 < argc) {
                runs = std::stoi(argv[++i]);
            } else if (option == "--label" && i + 1 < argc) {
                label = argv[++i];
            } else {
                throw std::invalid_argument("unknown option " + option);
            }
        }
        if (runs < 1) throw std::invalid_argument("--runs >= 1");
        return run(runs, label);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_folder: %s\n", error.what());
        return 1;
    }
}
