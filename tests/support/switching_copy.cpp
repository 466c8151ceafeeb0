// One copy of the switching core, as a process of its own: the two-copies
// tests start two of these on one folder at the same time.
//
//   switching_copy HOST FOLDER CYCLES
//
// Runs CYCLES switching cycles at interval 0 against the loopback server at
// HOST (category 1, plain HTTP) with FOLDER as the storage folder. Every time
// the image file is applied, its bytes must be one whole picture as the
// server made it. Prints what it saw; exits with 0 when nothing torn was ever
// applied and at least one picture was, 1 otherwise, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "switcher/wallpaper_switcher.h"
#include "tests/support/test_picture.h"

#ifdef _WIN32
#include "platform/wallpaper.h"
#endif

namespace {

using namespace wallpaper;

std::string read_file(const std::string& path) {
    const std::u8string utf8(path.begin(), path.end());
    std::ifstream in(std::filesystem::path(utf8), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string& host, const std::string& folder, int cycles) {
    int applied = 0;
    int torn = 0;
    std::string picture_path;
    WallpaperSwitcher switcher({
        .url_list = make_category_table(host, host, host),
        .path = folder,
        .set_wallpaper =
            [&](const std::string& file) {
                ++applied;
                if (!testing::is_served_picture(read_file(file), picture_path)) {
                    ++torn;
                    std::fprintf(stderr, "switching_copy: cycle applied a torn picture\n");
                }
#ifdef _WIN32
                set_desktop_wallpaper(file);
#endif
            },
        .limits = {.connect_timeout = std::chrono::seconds(5),
                   .idle_timeout = std::chrono::seconds(5),
                   .total_timeout = std::chrono::seconds(20)},
    });
    switcher.change_type();  // category 1
    const std::string url = switcher.current_url();
    picture_path = url.substr(url.find('/', url.find("://") + 3));
    switcher.set_interval_text("0");

    int failed = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (!switcher.get_img()) ++failed;
    }
    std::printf("switching_copy: %d cycles, %d applied, %d failed, %d torn\n", cycles, applied,
                failed, torn);
    return torn == 0 && applied > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: switching_copy HOST FOLDER CYCLES\n");
        return 2;
    }
    try {
        return run(argv[1], argv[2], std::atoi(argv[3]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "switching_copy: %s\n", error.what());
        return 1;
    }
}
