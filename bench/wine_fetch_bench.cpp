// The Windows build's road of one picture, measured under Wine against the
// loopback picture server:
//
//   wine_fetch_bench transfer SCHEME HTTP_HOST HTTPS_HOST RUNS FOLDER
//       Times change_next (fetch into the part file, check, flush, move over
//       img.jpg) against a minimal WinHTTP client that keeps the same promise:
//       the same GET (QueryDataAvailable, ReadData into a 64 KiB buffer, one
//       WriteFile per read) into a file beside its img.jpg, FlushFileBuffers,
//       CloseHandle, then MoveFileExW over its img.jpg with the program's
//       flags (REPLACE_EXISTING | WRITE_THROUGH). Alternating, in this one
//       process. change_next's real wallpaper call follows the complete file
//       and is timed apart. SCHEME is http (category 1) or https (category 5).
//   wine_fetch_bench memory SCHEME WARM_HOST BIG_HOST FOLDER
//       Fetches one small picture from WARM_HOST, then one large one from
//       BIG_HOST (same scheme, both through change_next), and reports how
//       much the peak working set and the private bytes grew with the large
//       one.
//   wine_fetch_bench breakdown SCHEME HTTP_HOST HTTPS_HOST RUNS FOLDER
//       The minimal client's steps and change_next's steps timed one by one.
//
// The last lines are "figure NAME VALUE" for scripts/bench.sh.
#include <windows.h>

// psapi.h and winhttp.h build on the types windows.h declares.
#include <psapi.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/wallpaper.h"
#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace {

using namespace wallpaper;
using Clock = std::chrono::steady_clock;
using InternetHandle = UniqueHandle<HINTERNET, &WinHttpCloseHandle>;
using FileHandle = UniqueHandle<HANDLE, &CloseHandle>;

[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error(step + " failed: " + system_error_text(GetLastError()));
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// How long the minimal client's steps took.
struct MinimalSteps {
    double get_ms = 0;    // request, answer, body written to the file
    double flush_ms = 0;  // FlushFileBuffers and CloseHandle
    double move_ms = 0;   // MoveFileExW over the image file
    double total_ms() const { return get_ms + flush_ms + move_ms; }
};

// The GET a program without any checks or limits of its own would make, kept
// as the program keeps its picture: the body goes to a file beside `file`,
// which is written through to the disk, closed, and moved over `file` with
// the program's flags. Nothing less keeps the old or the whole new picture
// across a power cut.
MinimalSteps minimal_get(const std::string& url, const std::wstring& file) {
    MinimalSteps steps;
    const auto start = Clock::now();
    const std::wstring wide_url = to_utf16(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) fail("WinHttpCrackUrl");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);

    InternetHandle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) fail("WinHttpOpen");
    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) fail("WinHttpConnect");
    InternetHandle request(
        WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request) fail("WinHttpOpenRequest");
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        fail("WinHttpSendRequest");
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) fail("WinHttpReceiveResponse");

    const std::wstring part = file + L".part";
    FileHandle out(CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out.get() == INVALID_HANDLE_VALUE) {
        out.release();
        fail("CreateFileW");
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) {
            fail("WinHttpQueryDataAvailable");
        }
        if (available == 0) break;
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                             &read)) {
            fail("WinHttpReadData");
        }
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(out.get(), buffer.data(), read, &written, nullptr) || written != read) {
            fail("WriteFile");
        }
    }
    steps.get_ms = milliseconds_since(start);

    const auto flush_start = Clock::now();
    if (!FlushFileBuffers(out.get())) fail("FlushFileBuffers");
    if (!CloseHandle(out.release())) fail("CloseHandle");
    steps.flush_ms = milliseconds_since(flush_start);

    const auto move_start = Clock::now();
    if (!MoveFileExW(part.c_str(), file.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail("MoveFileExW");
    }
    steps.move_ms = milliseconds_since(move_start);
    return steps;
}

std::uint64_t file_size(const std::wstring& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) fail("file size");
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

SwitcherSettings settings_for(const std::string& http_host, const std::string& https_host,
                              const std::string& folder) {
    SwitcherSettings settings;
    settings.url_list = make_category_table(http_host, http_host, https_host);
    settings.path = folder;
    return settings;
}

// Category 1 is fetched over HTTP, category 5 (the start-up one) over HTTPS.
void select_scheme(WallpaperSwitcher& switcher, const std::string& scheme) {
    if (scheme == "http") {
        switcher.change_type();
    } else if (scheme != "https") {
        throw std::invalid_argument("the scheme is http or https, not " + scheme);
    }
}

int transfer(const std::string& scheme, const std::string& http_host, const std::string& https_host,
             int runs, const std::string& folder) {
    // The real wallpaper call, timed on its own: the minimal client makes
    // none, so the comparison ends where the image file is complete.
    double apply_ms = 0;
    SwitcherSettings settings = settings_for(http_host, https_host, folder + "\\program");
    settings.set_wallpaper = [&](const std::string& file) {
        const auto start = Clock::now();
        set_desktop_wallpaper(file);
        apply_ms = milliseconds_since(start);
    };
    WallpaperSwitcher switcher(std::move(settings));
    select_scheme(switcher, scheme);
    const std::string url = switcher.current_url();
    CreateDirectoryW(to_utf16(folder + "\\minimal").c_str(), nullptr);
    const std::wstring minimal_file = to_utf16(folder + "\\minimal\\img.jpg");
    const std::wstring program_file = to_utf16(switcher.filepath());

    // One of each first: connections, TLS and the file cache warmed alike.
    minimal_get(url, minimal_file);
    switcher.change_next();

    std::vector<double> program_ms, minimal_ms, ratios, wallpaper_ms;
    for (int run = 0; run < runs; ++run) {
        double program = 0;
        double minimal = 0;
        auto time_program = [&] {
            const auto start = Clock::now();
            switcher.change_next();
            program = milliseconds_since(start) - apply_ms;
            wallpaper_ms.push_back(apply_ms);
        };
        auto time_minimal = [&] {
            const auto start = Clock::now();
            minimal_get(url, minimal_file);
            minimal = milliseconds_since(start);
        };
        if (run % 2 == 0) {
            time_program();
            time_minimal();
        } else {
            time_minimal();
            time_program();
        }
        if (file_size(program_file) != file_size(minimal_file)) {
            throw std::runtime_error("the program and the minimal client saved different sizes");
        }
        program_ms.push_back(program);
        minimal_ms.push_back(minimal);
        ratios.push_back(program / minimal);
    }
    const double megabytes = static_cast<double>(file_size(program_file)) / (1 << 20);
    std::printf("wine transfer %s, %.1f MB picture, %d alternating runs (medians):\n",
                scheme.c_str(), megabytes, runs);
    std::printf("  change_next to a complete img.jpg   %7.1f ms\n", median(program_ms));
    std::printf("  minimal WinHTTP client              %7.1f ms\n", median(minimal_ms));
    std::printf("  then the wallpaper call             %7.1f ms (not in the ratio)\n",
                median(wallpaper_ms));
    std::printf("  ratio change_next / minimal client  %7.3f (goal: at most 1.1)\n",
                median(ratios));
    std::printf("figure wine_transfer_%s_program_ms %.2f\n", scheme.c_str(), median(program_ms));
    std::printf("figure wine_transfer_%s_minimal_ms %.2f\n", scheme.c_str(), median(minimal_ms));
    std::printf("figure wine_transfer_%s_ratio %.4g\n", scheme.c_str(), median(ratios));
    std::printf("figure wine_transfer_%s_wallpaper_ms %.2f\n", scheme.c_str(),
                median(wallpaper_ms));
    return 0;
}

// Where the time goes: the minimal client's steps and change_next's steps
// (the fetcher's, written out here to time them apart) one by one.
int breakdown(const std::string& scheme, const std::string& http_host,
              const std::string& https_host, int runs, const std::string& folder) {
    WallpaperSwitcher switcher(settings_for(http_host, https_host, folder + "\\program"));
    select_scheme(switcher, scheme);
    const std::string url = switcher.current_url();
    CreateDirectoryW(to_utf16(folder + "\\minimal").c_str(), nullptr);
    const std::wstring minimal_file = to_utf16(folder + "\\minimal\\img.jpg");
    const HttpLimits limits = switcher.next_limits();  // change_next's own
    constexpr std::size_t block_size = 256 * 1024;     // as the fetcher's blocks
    std::vector<double> minimal_ms, minimal_get_ms, minimal_flush_ms, minimal_move_ms;
    std::vector<double> discard_ms, part_ms, flush_ms, replace_ms, apply_ms;
    minimal_get(url, minimal_file);
    for (int run = 0; run < runs; ++run) {
        const MinimalSteps steps = minimal_get(url, minimal_file);
        minimal_ms.push_back(steps.total_ms());
        minimal_get_ms.push_back(steps.get_ms);
        minimal_flush_ms.push_back(steps.flush_ms);
        minimal_move_ms.push_back(steps.move_ms);

        auto start = Clock::now();
        http_get(url, limits, [](const char*, std::size_t) {});
        discard_ms.push_back(milliseconds_since(start));

        start = Clock::now();
        PartFile part(switcher.filepath() + ".bench.part");
        std::vector<char> block;
        block.reserve(block_size);
        http_get(url, limits, [&](const char* data, std::size_t size) {
            block.insert(block.end(), data, data + size);
            if (block.size() >= block_size) {
                part.write(block.data(), block.size());
                block.clear();
            }
        });
        part.write(block.data(), block.size());
        part_ms.push_back(milliseconds_since(start));

        start = Clock::now();
        part.close();
        flush_ms.push_back(milliseconds_since(start));

        start = Clock::now();
        part.replace(switcher.filepath());
        replace_ms.push_back(milliseconds_since(start));

        start = Clock::now();
        set_desktop_wallpaper(switcher.filepath());
        apply_ms.push_back(milliseconds_since(start));
    }
    std::printf("wine breakdown %s, %d runs (medians):\n", scheme.c_str(), runs);
    std::printf("  minimal client, whole               %7.1f ms\n", median(minimal_ms));
    std::printf("    GET into its file                 %7.1f ms\n", median(minimal_get_ms));
    std::printf("    FlushFileBuffers, CloseHandle     %7.1f ms\n", median(minimal_flush_ms));
    std::printf("    MoveFileExW over img.jpg          %7.1f ms\n", median(minimal_move_ms));
    std::printf("  http_get, body discarded            %7.1f ms\n", median(discard_ms));
    std::printf("  http_get into a part file (blocks)  %7.1f ms\n", median(part_ms));
    std::printf("  PartFile::close (flush)             %7.1f ms\n", median(flush_ms));
    std::printf("  PartFile::replace over img.jpg      %7.1f ms\n", median(replace_ms));
    std::printf("  wallpaper call                      %7.1f ms\n", median(apply_ms));
    return 0;
}

// Private bytes: PagefileUsage, the process's commit charge, which Windows
// also reports as PrivateUsage (Wine 8 fills only the former).
double private_mb() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        fail("GetProcessMemoryInfo");
    }
    return static_cast<double>(counters.PagefileUsage) / (1 << 20);
}

double peak_working_set_mb() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        fail("GetProcessMemoryInfo");
    }
    return static_cast<double>(counters.PeakWorkingSetSize) / (1 << 20);
}

// The highest private bytes seen while `work` runs, sampled every millisecond
// (Wine keeps no peak of its own).
template <typename Work>
double peak_private_mb_during(Work work) {
    std::atomic<bool> done{false};
    double peak = private_mb();
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, private_mb());
            Sleep(1);
        }
    });
    try {
        work();
    } catch (...) {
        done = true;
        sampler.join();
        throw;
    }
    done = true;
    sampler.join();
    return std::max(peak, private_mb());
}

int memory(const std::string& scheme, const std::string& warm_host, const std::string& big_host,
           const std::string& folder) {
    const bool https = scheme == "https";
    WallpaperSwitcher warm(settings_for(https ? "" : warm_host, https ? warm_host : "", folder));
    WallpaperSwitcher big(settings_for(https ? "" : big_host, https ? big_host : "", folder));
    select_scheme(warm, scheme);
    select_scheme(big, scheme);
    warm.change_next();
    const double working_set_before = peak_working_set_mb();
    const double private_before = private_mb();
    const double private_peak = peak_private_mb_during([&] { big.change_next(); });
    const double working_set_after = peak_working_set_mb();
    const double megabytes = static_cast<double>(file_size(to_utf16(big.filepath()))) / (1 << 20);
    const double working_set = working_set_after - working_set_before;
    const double private_bytes = private_peak - private_before;
    std::printf("wine memory %s, %.1f MB picture (after one small fetch):\n", scheme.c_str(),
                megabytes);
    std::printf("  peak working set      %7.2f MB -> %7.2f MB  (+%.2f MB, goal: under 4)\n",
                working_set_before, working_set_after, working_set);
    std::printf("  private bytes, peak   %7.2f MB -> %7.2f MB  (+%.2f MB, goal: under 4)\n",
                private_before, private_peak, private_bytes);
    std::printf("figure wine_memory_%s_working_set_mb %.3g\n", scheme.c_str(), working_set);
    std::printf("figure wine_memory_%s_private_mb %.3g\n", scheme.c_str(), private_bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "transfer" && argc == 7) {
            return transfer(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
        }
        if (mode == "breakdown" && argc == 7) {
            return breakdown(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
        }
        if (mode == "memory" && argc == 6) return memory(argv[2], argv[3], argv[4], argv[5]);
        std::fprintf(stderr,
                     "usage: wine_fetch_bench transfer SCHEME HTTP_HOST HTTPS_HOST RUNS FOLDER\n"
                     "       wine_fetch_bench breakdown SCHEME HTTP_HOST HTTPS_HOST RUNS FOLDER\n"
                     "       wine_fetch_bench memory SCHEME WARM_HOST BIG_HOST FOLDER\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wine_fetch_bench: %s\n", error.what());
        return 1;
    }
}
