// Times how long Windows programs take from process start until their main
// window is shown, alternating between them:
//
//   launch_timer RUNS CLASS1 EXE1 CLASS2 EXE2
//
// Prints each run and the medians; the last lines are "figure NAME VALUE" for
// scripts/bench.sh: the medians of both programs and the median of the
// per-run ratios (program 1 over program 2).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/win_text.h"

namespace {

using wallpaper::system_error_text;
using wallpaper::to_utf8;

[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error(step + " failed: " + system_error_text(GetLastError()));
}

// A kernel handle, closed with CloseHandle.
class KernelHandle {
public:
    explicit KernelHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~KernelHandle() {
        if (handle_) CloseHandle(handle_);
    }
    KernelHandle(KernelHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    KernelHandle& operator=(KernelHandle&&) = delete;
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

PROCESS_INFORMATION start_process(const std::wstring& exe) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring command = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        fail("starting " + to_utf8(exe));
    }
    return info;
}

// A started program, ended (if still running) when this goes.
class Child {
public:
    explicit Child(const std::wstring& exe) : Child(start_process(exe)) {}
    ~Child() {
        TerminateProcess(process_.get(), 0);
        WaitForSingleObject(process_.get(), 10'000);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool exited() const { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
    DWORD id() const { return id_; }

private:
    explicit Child(const PROCESS_INFORMATION& info)
        : process_(info.hProcess), thread_(info.hThread), id_(info.dwProcessId) {}

    KernelHandle process_;
    KernelHandle thread_;
    DWORD id_;
};

struct Clock {
    Clock() { QueryPerformanceFrequency(&frequency); }
    double ms() const {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
    }
    LARGE_INTEGER frequency{};
};

// A visible top-level window of `class_name` that belongs to process `id`.
bool window_shown(const std::wstring& class_name, DWORD id) {
    for (HWND window = FindWindowExW(nullptr, nullptr, class_name.c_str(), nullptr); window;
         window = FindWindowExW(nullptr, window, class_name.c_str(), nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == id && IsWindowVisible(window)) return true;
    }
    return false;
}

double time_to_window(const Clock& clock, const std::wstring& class_name, const std::wstring& exe) {
    const double start = clock.ms();
    Child child(exe);
    // A 1 ms sleep between looks: a busy loop would take a core from the
    // program being timed on a small machine, and each look is a round trip
    // to wineserver, which serves both.
    while (!window_shown(class_name, child.id())) {
        if (child.exited()) throw std::runtime_error(to_utf8(exe) + " ended without a window");
        if (clock.ms() - start > 60'000) {
            throw std::runtime_error(to_utf8(exe) + " showed no window within 60 s");
        }
        Sleep(1);
    }
    return clock.ms() - start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run(int runs, const std::wstring& class1, const std::wstring& exe1, const std::wstring& class2,
        const std::wstring& exe2) {
    const Clock clock;
    // One of each first: Wine loads its own DLLs into the page cache.
    time_to_window(clock, class1, exe1);
    time_to_window(clock, class2, exe2);
    std::vector<double> first, second, ratio;
    for (int i = 0; i < runs; ++i) {
        double a = 0;
        double b = 0;
        if (i % 2 == 0) {
            a = time_to_window(clock, class1, exe1);
            b = time_to_window(clock, class2, exe2);
        } else {
            b = time_to_window(clock, class2, exe2);
            a = time_to_window(clock, class1, exe1);
        }
        std::printf("run %2d: %8.1f ms %8.1f ms\n", i + 1, a, b);
        first.push_back(a);
        second.push_back(b);
        ratio.push_back(a / b);
    }
    std::printf("figure startup_program_ms %.4g\n", median(first));
    std::printf("figure startup_baseline_ms %.4g\n", median(second));
    std::printf("figure startup_ratio %.4g\n", median(ratio));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        if (argc != 6) {
            throw std::invalid_argument("usage: launch_timer RUNS CLASS1 EXE1 CLASS2 EXE2");
        }
        const int runs = std::stoi(argv[1]);
        if (runs < 1) throw std::invalid_argument("RUNS must be at least 1");
        return run(runs, argv[2], argv[3], argv[4], argv[5]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "launch_timer: %s\n", e.what());
        return 1;
    }
}
