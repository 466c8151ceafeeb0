// Many switching cycles of the Windows build at interval 0 against the
// loopback server (run by run_under_wine.sh), good pictures alternating with
// every way a fetch fails, the real wallpaper call included.
// WALLPAPER_SOAK_CYCLES sets the number (scripts/bench.sh runs 2000; the
// default is CI's short form); WALLPAPER_SOAK_SAMPLES names a file that
// receives "cycle handles threads private_bytes heap_bytes" for every cycle.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "tests/wine/process_counters.h"
#include "tests/wine/wine_test_support.h"

namespace wallpaper {
namespace {

using testing::control;
using testing::env_or;
using testing::folder_entries;
using testing::http_host;
using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring desktop_wallpaper() {
    wchar_t path[MAX_PATH + 1] = {};
    if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, path, 0)) return {};
    return path;
}

int soak_cycles() {
    const int cycles = std::atoi(env_or("WALLPAPER_SOAK_CYCLES", "300").c_str());
    return std::max(cycles, 200);  // the baseline is taken at cycle 100
}

// Good answers: plain and at the end of redirects. (A gzip-coded picture is
// good only where WinHTTP decodes it, which Wine 8 does not.)
const char* const good_kinds[] = {"none", "redirect_3"};
const char* const fault_kinds[] = {
    "not_found_html", "server_error",  "empty_ok",      "html_ok",     "cut_short", "reset",
    "oversize",       "redirect_loop", "redirect_file", "redirect_11", "stall",
};

TEST(WineSoak, ManyCyclesKeepThePictureWholeAndHandlesAndMemoryFlat) {
    const int cycles = soak_cycles();
    const fs::path folder(L"D:\\壁纸-soak");
    std::size_t applied = 0;
    std::string applied_bytes;
    SwitcherSettings settings;
    settings.url_list = make_category_table(http_host(), http_host(), http_host());
    settings.path = to_utf8(folder.wstring());
    settings.set_wallpaper = [&](const std::string& path) {
        ++applied;
        applied_bytes = read_file(to_utf16(path));
        set_desktop_wallpaper(path);
    };
    // The idle limit ends a stall within a fraction of a second; the total one
    // only bounds a cycle on a slow machine.
    settings.limits = {.connect_timeout = 5s,
                       .idle_timeout = 300ms,
                       .total_timeout = 10s,
                       .max_body_bytes = 64 * 1024};
    // Thousands of cycles: as fast as they go, not a second each.
    settings.shortest_cycle = 0ms;
    WallpaperSwitcher switcher(std::move(settings));
    switcher.change_type();  // category 1, plain HTTP
    switcher.set_interval_text("0");
    const fs::path image = folder / L"img.jpg";

    std::FILE* samples = nullptr;
    if (const std::string file = env_or("WALLPAPER_SOAK_SAMPLES", ""); !file.empty()) {
        samples = _wfopen(to_utf16(file).c_str(), L"w");
        ASSERT_NE(samples, nullptr) << file;
        std::fprintf(samples, "# cycle handles threads private_bytes heap_bytes\n");
    }

    std::string previous;
    std::size_t base_handles = 0;
    std::size_t base_threads = 0;
    std::uint64_t base_private = 0;
    std::uint64_t base_heap = 0;
    std::size_t most_handles_off = 0;
    std::size_t most_threads = 0;
    std::uint64_t most_private_off = 0;
    std::uint64_t most_heap_off = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const bool good = cycle % 2 == 1;
        const char* kind = good ? good_kinds[(cycle / 2) % std::size(good_kinds)]
                                : fault_kinds[(cycle / 2) % std::size(fault_kinds)];
        control(std::string("fault?name=") + kind);
        const std::size_t applied_before = applied;
        SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<wchar_t*>(L""), 0);

        ASSERT_EQ(switcher.run_cycle(), good) << "cycle " << cycle << ": " << kind;
        if (good) {
            previous = control("last");
            ASSERT_EQ(applied, applied_before + 1) << "cycle " << cycle;
            ASSERT_EQ(applied_bytes, previous) << "cycle " << cycle;
            ASSERT_EQ(to_utf8(desktop_wallpaper()), switcher.filepath()) << "cycle " << cycle;
        } else {
            ASSERT_EQ(applied, applied_before) << "cycle " << cycle << ": " << kind;
            ASSERT_EQ(desktop_wallpaper(), L"") << "cycle " << cycle << ": " << kind;
        }
        ASSERT_EQ(read_file(image), previous) << "cycle " << cycle << ": " << kind;
        ASSERT_EQ(folder_entries(folder), std::vector<std::wstring>{L"img.jpg"})
            << "cycle " << cycle << ": " << kind;

        if (cycle % 100 == 0) control("clear");  // the server's log would grow with the run
        // A leak shows in the handles, the threads or the heaps' bytes in
        // use. Private bytes are only sampled: each fetch runs on a thread of
        // its own that ends just after handing its answer over, Wine commits
        // a thread's whole stack (about 1 MB) and frees it some time after
        // the thread ends, so on a busy machine they step by megabytes.
        const std::size_t handles = testing::handle_count();
        const std::size_t threads = testing::thread_count();
        const std::uint64_t private_now = testing::private_bytes();
        const std::uint64_t heap = testing::heap_bytes_in_use();
        if (samples) {
            std::fprintf(samples, "%d %zu %zu %llu %llu\n", cycle, handles, threads, private_now,
                         heap);
        }
        if (cycle == 100) {
            base_handles = handles;
            base_threads = threads;
            base_private = private_now;
            base_heap = heap;
        } else if (cycle > 100) {
            const auto off = [](auto now, auto base) {
                return now > base ? now - base : base - now;
            };
            most_handles_off = std::max(most_handles_off, off(handles, base_handles));
            most_threads = std::max(most_threads, threads);
            most_private_off = std::max(most_private_off, off(private_now, base_private));
            most_heap_off = std::max(most_heap_off, off(heap, base_heap));
            EXPECT_LE(off(handles, base_handles), 16u)
                << "cycle " << cycle << ": " << handles << " handles, " << base_handles
                << " at cycle 100";
            EXPECT_LE(threads, base_threads + 4) << "cycle " << cycle << ": " << threads
                                                 << " threads, " << base_threads << " at cycle 100";
            EXPECT_LE(off(heap, base_heap), 32u * 1024)
                << "cycle " << cycle << ": " << heap << " heap bytes in use, " << base_heap
                << " at cycle 100";
        }
    }
    if (samples) std::fclose(samples);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "wine soak: %d cycles in %.1f s; handles %zu at cycle 100, at most %zu off since; "
        "threads %zu at cycle 100, at most %zu since; heap bytes in use %.0f kB at cycle 100, "
        "at most %.1f kB off since; private bytes %.0f kB at cycle 100, at most %.0f kB off "
        "since\n",
        cycles, took, base_handles, most_handles_off, base_threads, most_threads,
        base_heap / 1024.0, most_heap_off / 1024.0, base_private / 1024.0,
        most_private_off / 1024.0);
}

}  // namespace
}  // namespace wallpaper
