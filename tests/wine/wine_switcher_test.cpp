// The switching core on Windows, with WinHTTP and the real wallpaper call.
// Run by run_under_wine.sh, which maps drive D: to a temporary folder and
// starts the loopback picture server; its ports and CA arrive in the
// environment.
#include <windows.h>

// wincrypt.h builds on the types windows.h declares.
#include <wincrypt.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "platform/traffic_state.h"
#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "tests/wine/wine_test_support.h"

namespace wallpaper {
namespace {

using testing::control;
using testing::env;
using testing::http_host;
using testing::https_host;
using testing::read_file;

using namespace std::chrono_literals;

void set_fault(const std::string& name) { control("fault?name=" + name); }

std::wstring desktop_wallpaper() {
    wchar_t path[MAX_PATH + 1] = {};
    if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, path, 0)) return {};
    return path;
}

void trust_test_ca() {
    const std::wstring der_path = to_utf16(env("WALLPAPER_TEST_CA_DER"));
    const std::string der = read_file(der_path);
    ASSERT_FALSE(der.empty()) << "no CA at " << env("WALLPAPER_TEST_CA_DER");
    const BOOL added = CertAddEncodedCertificateToSystemStoreW(
        L"ROOT", reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    ASSERT_TRUE(added) << system_error_text(GetLastError());
}

// The program's own settings except the hosts: the real folder on D:, the real
// wallpaper call, the default limits.
SwitcherSettings program_settings() {
    SwitcherSettings settings;
    settings.url_list = make_category_table(http_host(), http_host(), https_host());
    return settings;
}

const std::wstring image_file = L"D:\\壁纸/img.jpg";

void testing_write_marker() {
    std::ofstream(std::filesystem::path(image_file), std::ios::binary | std::ios::trunc)
        << "marker";
}

TEST(WineSwitcher, CreatesTheChineseFolderOnDriveD) {
    WallpaperSwitcher switcher(program_settings());
    EXPECT_EQ(switcher.filepath(), "D:\\壁纸/img.jpg");
    const DWORD attributes = GetFileAttributesW(L"D:\\壁纸");
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WineSwitcher, MissingDriveFailsConstructionNamingTheFolder) {
    SwitcherSettings settings = program_settings();
    settings.path = "Q:\\壁纸";
    try {
        WallpaperSwitcher switcher(std::move(settings));
        FAIL() << "construction should have failed";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find("Q:\\壁纸"), std::string::npos) << error.what();
        // The system's own reason, as it words it, is kept apart.
        const std::string reason = error.reason();
        EXPECT_TRUE(reason == system_error_text(ERROR_FILE_NOT_FOUND) ||
                    reason == system_error_text(ERROR_PATH_NOT_FOUND))
            << reason;
    }
}

TEST(WineSwitcher, NextPictureReachesTheDesktop) {
    set_fault("none");
    WallpaperSwitcher switcher(program_settings());
    switcher.change_type();  // category 1, over HTTP
    switcher.change_next();
    EXPECT_EQ(read_file(image_file), control("last"));
    EXPECT_EQ(to_utf8(desktop_wallpaper()), switcher.filepath());
}

TEST(WineSwitcher, RefusedAnswersLeaveThePictureAlone) {
    set_fault("none");
    WallpaperSwitcher switcher(program_settings());
    switcher.change_type();
    switcher.change_next();
    const std::string good = read_file(image_file);
    for (const char* fault :
         {"not_found_html", "empty_ok", "html_ok", "redirect_11", "cut_short", "reset"}) {
        set_fault(fault);
        EXPECT_ANY_THROW(switcher.change_next()) << fault;
        EXPECT_EQ(read_file(image_file), good) << fault;
    }
    EXPECT_EQ(switcher.origin(), PictureOrigin{}) << "an endpoint is no picture's origin";
    set_fault("redirect_3");
    EXPECT_NO_THROW(switcher.change_next());
    EXPECT_EQ(read_file(image_file), control("last"));
    // The address the service's redirects end at.
    EXPECT_NE(switcher.origin().link.find("/hop/3/"), std::string::npos) << switcher.origin().link;
    set_fault("none");
}

// The button's fetch has a total limit shorter than the idle one: on a server
// that never answers, it ends at that limit, and says so.
TEST(WineSwitcher, NextButtonGivesUpAtItsTotalLimit) {
    set_fault("stall");
    SwitcherSettings settings = program_settings();
    settings.limits = {.connect_timeout = 10s, .idle_timeout = 10s, .total_timeout = 30s};
    settings.next_total_timeout = 1s;
    WallpaperSwitcher switcher(std::move(settings));
    switcher.change_type();
    const auto started = std::chrono::steady_clock::now();
    try {
        switcher.change_next();
        ADD_FAILURE() << "a stalled fetch should have failed";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpFailure::timed_out) << error.what();
        EXPECT_NE(std::string(error.what()).find("total time limit"), std::string::npos)
            << error.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    set_fault("none");
}

// Wine's crypt32 reads the root store once per process, so the runner runs
// these three in order, each in a process of its own: refused while the run's
// fresh CA is unknown, then the CA is added, then accepted.
TEST(WineHttps, UntrustedCertificateIsRefused) {
    set_fault("none");
    WallpaperSwitcher switcher(program_settings());  // category 5, over HTTPS
    testing_write_marker();
    EXPECT_THROW(switcher.change_next(), HttpError);
    EXPECT_EQ(read_file(image_file), "marker");
}

TEST(WineHttps, TrustTestCa) { trust_test_ca(); }

TEST(WineHttps, TrustedCertificateIsAccepted) {
    set_fault("none");
    WallpaperSwitcher switcher(program_settings());
    switcher.change_next();
    EXPECT_EQ(read_file(image_file), control("last"));
    EXPECT_EQ(to_utf8(desktop_wallpaper()), switcher.filepath());
}

TEST(WineSwitcher, SwitchingThreadSetsTheWallpaper) {
    set_fault("none");
    // Point the desktop elsewhere first, so the cycle's own apply is seen.
    SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<wchar_t*>(L""), 0);
    WallpaperSwitcher switcher(program_settings());
    switcher.change_type();
    switcher.set_interval_text("0.005");  // 300 ms
    switcher.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (to_utf8(desktop_wallpaper()) != switcher.filepath() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    switcher.stop();
    switcher.join();
    EXPECT_EQ(to_utf8(desktop_wallpaper()), switcher.filepath());
    EXPECT_EQ(read_file(image_file), control("last"));
}

// The network cost and the power status, asked as the program asks them
// before each cycle: Wine's network costs nothing, so the switching goes on
// downloading.
TEST(WineSwitcher, TrafficQuestionAnswersAndPicturesStillChange) {
    set_fault("none");
    TrafficState state{true, true};
    ASSERT_NO_THROW(state = system_traffic_state());
    EXPECT_FALSE(state.metered);
    EXPECT_FALSE(state.power_saving);
    // Once more on a thread that has COM in another mode (the window's).
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        state = system_traffic_state();
        CoUninitialize();
    }).join();
    EXPECT_FALSE(state.metered);

    std::atomic<int> asked{0};
    SwitcherSettings settings = program_settings();
    settings.traffic_state = [&asked] {
        ++asked;
        return system_traffic_state();
    };
    WallpaperSwitcher switcher(std::move(settings));
    switcher.change_type();  // category 1, over HTTP
    switcher.set_interval_text("0");
    std::string shown;
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_TRUE(switcher.run_cycle()) << cycle;
        EXPECT_EQ(read_file(image_file), control("last")) << cycle;
        EXPECT_NE(read_file(image_file), shown) << cycle;
        shown = read_file(image_file);
    }
    EXPECT_EQ(asked.load(), 2);
    EXPECT_FALSE(switcher.trouble().told());
    EXPECT_EQ(to_utf8(desktop_wallpaper()), switcher.filepath());
}

}  // namespace
}  // namespace wallpaper
