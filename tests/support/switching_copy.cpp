// One copy of the switching core, as a process of its own: the two-copies
// tests start two of these on one folder at the same time.
//
//   switching_copy HOST FOLDER CYCLES
//   switching_copy --wait-for-input
//
// Runs CYCLES switching cycles at interval 0 against the loopback server at
// HOST (category 1, plain HTTP) with FOLDER as the storage folder. Every time
// the image file is applied, its bytes must be one whole picture as the
// server made it. Prints what it saw; exits with 0 when nothing torn was ever
// applied and at least one picture was, 1 otherwise, 2 on bad arguments.
// With --wait-for-input it only runs until its standard input closes: a
// living process whose id the sweep tests can give their part files.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "switcher/cycle/wallpaper_switcher.h"
#include "tests/support/test_picture.h"

#ifdef _WIN32
#include "platform/wallpaper.h"
#include "platform/win_text.h"
#endif

namespace {

using namespace wallpaper;

// The file's bytes; nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::string& path) {
    const std::u8string utf8(path.begin(), path.end());
    std::ifstream in(std::filesystem::path(utf8), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(const std::string& host, const std::string& folder, int cycles) {
    int applied = 0;
    int torn = 0;
    int unreadable = 0;
    std::string picture_path;
    WallpaperSwitcher switcher({
        .url_list = make_category_table(host, host, host),
        .path = folder,
        .set_wallpaper =
            [&](const std::string& file) {
                ++applied;
                const auto bytes = read_file(file);
                if (!bytes) {
                    ++unreadable;
                    std::fprintf(stderr, "switching_copy: cannot open the applied file\n");
                } else if (!testing::is_served_picture(*bytes, picture_path)) {
                    ++torn;
                    std::fprintf(stderr, "switching_copy: applied a torn picture (%zu bytes)\n",
                                 bytes->size());
                }
#ifdef _WIN32
                set_desktop_wallpaper(file);
#endif
            },
        .limits = {.connect_timeout = std::chrono::seconds(5),
                   .idle_timeout = std::chrono::seconds(5),
                   .total_timeout = std::chrono::seconds(20)},
        // Many cycles racing the other copy: as fast as they go.
        .shortest_cycle = std::chrono::milliseconds(0),
    });
    switcher.change_type();  // category 1
    const std::string url = switcher.current_url();
    picture_path = url.substr(url.find('/', url.find("://") + 3));
    switcher.set_interval_text("0");

    int failed = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (!switcher.run_cycle()) ++failed;
    }
    std::printf("switching_copy: %d cycles, %d applied, %d failed, %d torn, %d unreadable\n",
                cycles, applied, failed, torn, unreadable);
    return torn == 0 && applied > 0 ? 0 : 1;
}

}  // namespace

int run_copy(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] == "--wait-for-input") {
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: switching_copy HOST FOLDER CYCLES\n");
        return 2;
    }
    try {
        return run(args[1], args[2], std::atoi(args[3].c_str()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "switching_copy: %s\n", error.what());
        return 1;
    }
}

#ifdef _WIN32
// The arguments arrive as UTF-16; the folder may be named in Chinese.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(wallpaper::to_utf8(argv[i]));
    return run_copy(args);
}
#else
int main(int argc, char** argv) { return run_copy(std::vector<std::string>(argv, argv + argc)); }
#endif
