#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/picture_server.h"
#include "support/test_fetcher.h"
#include "support/test_support.h"
#include "switcher/cycle/trouble_text.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::Fault;
using testing::read_file;

// Interval texts are in minutes: 0.01 is 600 ms.
class Cycle : public ::testing::Test {
protected:
    SwitcherSettings settings(const std::string& host_c) {
        return {.url_list = make_category_table(http_.host(), http_.host(), host_c),
                .path = folder_.str(),
                .set_wallpaper = recorder_.callback(),
                .limits = {.connect_timeout = 2s, .idle_timeout = 1s, .total_timeout = 3s},
                .first_retry_pause = 100ms,
                .max_retry_pause = 400ms};
    }
    SwitcherSettings settings() { return settings(http_.host()); }

    // True once the image file holds the newest picture the server sent.
    bool saved_latest_picture(const WallpaperSwitcher& switcher) {
        return testing::eventually(
            [&] {
                const std::string picture = http_.last_picture();
                return !picture.empty() && read_file(switcher.filepath()) == picture;
            },
            3s);
    }

    testing::TempDir folder_;
    testing::WallpaperRecorder recorder_;
    testing::PictureServer http_{{}};
};

TEST_F(Cycle, FetchesSavesWaitsThenApplies) {
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("0.01");
    const auto started = steady_clock::now();
    switcher.start();

    // The picture is on disk before the wait ends, and not yet on the desktop.
    ASSERT_TRUE(saved_latest_picture(switcher));
    const std::string first = http_.last_picture();
    EXPECT_TRUE(recorder_.calls().empty());

    ASSERT_TRUE(recorder_.wait_for_calls(1, 3s));
    switcher.stop();
    switcher.join();
    const auto calls = recorder_.calls();
    EXPECT_EQ(calls[0].path, switcher.filepath());
    EXPECT_EQ(calls[0].bytes, first);
    EXPECT_GE(calls[0].when - started, 600ms);
    ASSERT_TRUE(switcher.interval_seconds().has_value());
    EXPECT_NEAR(*switcher.interval_seconds(), 0.6, 1e-9);
}

// A later start of the program ends a stopped copy that waits out its last
// interval: the picture saved for that interval never reaches the desktop,
// and the image file keeps it whole.
TEST_F(Cycle, QuitDuringTheIntervalDropsThePendingPicture) {
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("1");  // 60 s
    std::atomic<bool> ended{false};
    switcher.start([&] { ended = true; });
    ASSERT_TRUE(saved_latest_picture(switcher));
    switcher.stop();

    const auto asked = steady_clock::now();
    switcher.quit();
    EXPECT_TRUE(switcher.join_for(2s));
    EXPECT_LT(steady_clock::now() - asked, 2s);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(switcher.switching());
    EXPECT_TRUE(recorder_.calls().empty());
    EXPECT_EQ(read_file(switcher.filepath()), http_.last_picture());
}

// A fetch waiting on a silent server cannot be cut short: join_for says so
// rather than waiting for it, and once the fetch gives up neither the image
// file nor the desktop has changed.
TEST_F(Cycle, QuitDuringAFetchLeavesFileAndDesktopAlone) {
    http_.set_fault(Fault::stall);
    testing::write_file((folder_.path() / "img.jpg").string(), "the picture before");
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("0");
    switcher.start();
    ASSERT_TRUE(testing::eventually([&] { return !http_.request_log().empty(); }, 3s));
    switcher.quit();
    EXPECT_TRUE(switcher.join_for(5s));
    EXPECT_EQ(read_file(switcher.filepath()), "the picture before");
    EXPECT_TRUE(recorder_.calls().empty());
}

TEST_F(Cycle, QuitEndsAStalledFetchWithinASecondWhateverTheLimits) {
    http_.set_fault(Fault::stall);
    SwitcherSettings long_limits = settings();
    long_limits.limits = {.connect_timeout = 30s, .idle_timeout = 30s, .total_timeout = 60s};
    WallpaperSwitcher switcher(std::move(long_limits));
    switcher.change_type();
    switcher.start();
    std::atomic<bool> next_ended{false};
    std::thread next([&] {
        EXPECT_THROW(switcher.change_next(), std::exception);
        next_ended = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return http_.request_log().size() >= 2; }, 3s));
    const auto quit_at = steady_clock::now();
    switcher.quit();
    // Both the cycle's fetch and the button's end, long before any limit.
    EXPECT_TRUE(switcher.join_for(3s));
    EXPECT_TRUE(testing::eventually([&] { return next_ended.load(); }, 3s));
    EXPECT_LT(steady_clock::now() - quit_at, 2500ms);
    next.join();
    EXPECT_TRUE(recorder_.calls().empty());
}

TEST_F(Cycle, NewIntervalTakesEffectAtTheNextCycle) {
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("0");  // the shortest cycle: a second
    switcher.start();
    ASSERT_TRUE(recorder_.wait_for_calls(2, 10s));
    switcher.set_interval_text("0.03");  // 1.8 s from the next cycle on
    const std::size_t before = recorder_.calls().size();
    ASSERT_TRUE(recorder_.wait_for_calls(before + 3, 20s));
    switcher.stop();
    switcher.join();

    const auto calls = recorder_.calls();
    EXPECT_GE(calls[1].when - calls[0].when, 1s);
    // At most one more cycle ran at the shortest; after that every gap holds the wait.
    const auto last = calls.size() - 1;
    EXPECT_GE(calls[last].when - calls[last - 1].when, 1800ms);
    EXPECT_GE(calls[last - 1].when - calls[last - 2].when, 1800ms);
}

TEST_F(Cycle, UnreadableIntervalKeepsThePreviousOne) {
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("0");
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(switcher.interval_seconds(), 0.0);
    for (const char* text : {"", "abc", "-1", "inf"}) {
        switcher.set_interval_text(text);
        ASSERT_TRUE(switcher.run_cycle()) << text;
        EXPECT_EQ(switcher.interval_seconds(), 0.0) << text;
    }
    EXPECT_EQ(recorder_.calls().size(), 5u);
}

TEST_F(Cycle, UnreadableFieldAtTheFirstCycleFallsBackToSixSeconds) {
    http_.set_fault(Fault::server_error);  // keep the cycle short: it fails at the fetch
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("abc");
    EXPECT_FALSE(switcher.run_cycle());
    EXPECT_EQ(switcher.interval_seconds(), 6.0);
}

TEST_F(Cycle, CategoryChangeDuringTheWaitAppliesTheEarlierPicture) {
    testing::PictureServer other({});
    WallpaperSwitcher switcher(settings());
    switcher.change_type();  // category 1 on http_
    switcher.set_interval_text("0.01");
    switcher.start();
    ASSERT_TRUE(saved_latest_picture(switcher));
    const std::string fetched_before_change = http_.last_picture();
    switcher.change_type();  // category 2, same server, other path
    EXPECT_EQ(switcher.label_text(), "随机");

    ASSERT_TRUE(recorder_.wait_for_calls(1, 3s));
    EXPECT_EQ(recorder_.calls()[0].bytes, fetched_before_change);
    ASSERT_TRUE(testing::eventually([&] { return http_.request_log().size() >= 2; }, 3s));
    switcher.stop();
    switcher.join();
    const auto log = http_.request_log();
    EXPECT_EQ(log[0], "/api/yingshi/img.php");
    EXPECT_EQ(log[1], "/1920/1080/");
}

TEST_F(Cycle, StopDuringTheWaitStillAppliesThenEnds) {
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("0.01");
    switcher.start();
    ASSERT_TRUE(saved_latest_picture(switcher));
    switcher.stop();
    switcher.stop();  // a second press changes nothing
    EXPECT_FALSE(switcher.switching());
    switcher.join();

    const auto calls = recorder_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, http_.last_picture());
    EXPECT_EQ(http_.request_log().size(), 1u);

    // The next-image action keeps working; no automatic switching follows.
    switcher.change_next();
    EXPECT_EQ(recorder_.calls().size(), 2u);
    EXPECT_EQ(read_file(switcher.filepath()), http_.last_picture());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(http_.request_log().size(), 2u);
}

TEST_F(Cycle, FailedCyclesBackOffAndResume) {
    http_.set_fault(Fault::server_error);
    WallpaperSwitcher switcher(settings());
    switcher.change_type();
    switcher.set_interval_text("0");
    switcher.start();
    // Pauses of 100, 200, 400, 400, ... ms: about 6 attempts in 2 s, not hundreds.
    std::this_thread::sleep_for(2s);
    const std::size_t attempts = http_.request_log().size();
    EXPECT_GE(attempts, 4u);
    EXPECT_LE(attempts, 9u);
    EXPECT_TRUE(recorder_.calls().empty());

    http_.set_fault(Fault::none);
    EXPECT_TRUE(recorder_.wait_for_calls(1, 2s));
    switcher.stop();
    switcher.join();
}

// A desktop that refuses every picture fails its cycle as a failed fetch
// does: the picture stays saved, and the cycles pause between tries instead
// of downloading one after another.
TEST_F(Cycle, ADesktopThatRefusesThePictureFailsTheCycleAndBacksOff) {
    std::atomic<int> refused{0};
    SwitcherSettings refusing = settings();
    refusing.set_wallpaper = [&refused](const std::string&) {
        ++refused;
        throw std::runtime_error("无法设置桌面壁纸");
    };
    {
        WallpaperSwitcher once(refusing);
        once.change_type();
        once.set_interval_text("0");
        EXPECT_FALSE(once.run_cycle());
        EXPECT_EQ(refused.load(), 1);
        EXPECT_EQ(read_file(once.filepath()), http_.last_picture());
    }
    WallpaperSwitcher switcher(refusing);
    switcher.change_type();
    switcher.set_interval_text("0");
    switcher.start();
    // Each try waits the shortest cycle (a second) before the desktop refuses,
    // then pauses 100, 200, 400, ... ms: a few tries in 4 s, not hundreds.
    std::this_thread::sleep_for(4s);
    switcher.stop();
    switcher.join();
    EXPECT_GE(refused.load(), 1 + 2);
    EXPECT_LE(refused.load(), 1 + 4);
    EXPECT_EQ(http_.request_log().size(), static_cast<std::size_t>(refused.load()));
}

TEST_F(Cycle, ResumesWhenTheServerComesBack) {
    int port = 0;
    {
        testing::PictureServer gone({});
        port = gone.port();
    }
    // Every category on a port where nothing listens.
    const std::string down_host = "localhost:" + std::to_string(port);
    WallpaperSwitcher down({.url_list = make_category_table(down_host, down_host, down_host),
                            .path = folder_.str(),
                            .set_wallpaper = recorder_.callback(),
                            .limits = {.connect_timeout = 1s},
                            .first_retry_pause = 100ms,
                            .max_retry_pause = 200ms});
    down.change_type();  // category 1, plain HTTP
    down.set_interval_text("0");
    down.start();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(recorder_.calls().empty());

    testing::PictureServer back({.port = port});
    ASSERT_TRUE(recorder_.wait_for_calls(1, 3s));
    down.stop();
    down.join();
    EXPECT_GE(back.pictures_served(), 1u);
    EXPECT_TRUE(recorder_.calls()[0].bytes.starts_with("BM"));
}

TEST_F(Cycle, StopEndsARetryPauseAtOnce) {
    http_.set_fault(Fault::server_error);
    SwitcherSettings slow = settings();
    slow.first_retry_pause = 30s;
    slow.max_retry_pause = 60s;
    WallpaperSwitcher switcher(std::move(slow));
    switcher.change_type();
    switcher.start();
    ASSERT_TRUE(testing::eventually([&] { return !http_.request_log().empty(); }, 3s));
    std::this_thread::sleep_for(100ms);  // now in the 30 s pause
    const auto stopped = steady_clock::now();
    switcher.stop();
    switcher.join();
    EXPECT_LT(steady_clock::now() - stopped, 500ms);
    EXPECT_EQ(http_.request_log().size(), 1u);
}

TEST_F(Cycle, DestroyingTheSwitcherEndsAWaitInProgress) {
    auto switcher = std::make_unique<WallpaperSwitcher>(settings());
    switcher->change_type();
    switcher->set_interval_text("10");  // a ten-minute wait
    switcher->start();
    ASSERT_TRUE(saved_latest_picture(*switcher));
    const auto started = steady_clock::now();
    switcher.reset();
    EXPECT_LT(steady_clock::now() - started, 1s);
    EXPECT_TRUE(recorder_.calls().empty());
}

}  // namespace
}  // namespace wallpaper

namespace wallpaper {
namespace {

// With its picture service gone, a service category goes on changing among
// the pictures it downloaded, tries the service again a minute after the
// last try, and says why from the third such cycle on, until one succeeds.
TEST_F(Cycle, AFailingServiceShowsDownloadedPicturesAndIsTold) {
    testing::TempDir cache;
    testing::TestClock clock;
    std::atomic<int> told{0};
    SwitcherSettings kept = settings();
    kept.source_context.cache_folder = cache.str();
    kept.source_context.now = clock.function();
    kept.trouble_changed = [&] { ++told; };
    kept.first_interval_text = "0";  // as fast as cycles go: a second
    WallpaperSwitcher switcher(std::move(kept));
    switcher.change_type();
    switcher.start();
    ASSERT_TRUE(recorder_.wait_for_calls(3, 30s));
    EXPECT_EQ(switcher.trouble().failed_cycles, 0);

    http_.set_fault(Fault::server_error);
    const std::size_t asked = http_.target_log().size();
    ASSERT_TRUE(recorder_.wait_for_calls(8, 60s));
    const auto calls = recorder_.calls();
    for (std::size_t i = 3; i < 8; ++i) {
        EXPECT_NE(calls[i].bytes, calls[i - 1].bytes) << i;
        // No cycle is shorter than a second, "0" or not.
        EXPECT_GE(calls[i].when - calls[i - 1].when, 1s) << i;
    }
    // The service was tried once (the first failure) in the test's minute.
    EXPECT_LE(http_.target_log().size(), asked + 1);
    const SwitchTrouble trouble = switcher.trouble();
    EXPECT_GE(trouble.failed_cycles, cycles_before_telling);
    EXPECT_TRUE(trouble.showing_cached);
    EXPECT_GE(told.load(), 1);
    const TroubleText text = trouble_text(trouble.why, trouble.showing_cached);
    EXPECT_EQ(trouble_label(switcher.label_text(), text),
              switcher.label_text() + "：服务器出错（HTTP 500）");
    EXPECT_NE(text.full.find("已下载的图片"), std::string::npos) << text.full;

    // A minute later the service is asked again, and answers.
    http_.set_fault(Fault::none);
    clock.advance(1min);
    EXPECT_TRUE(testing::eventually([&] { return switcher.trouble().failed_cycles == 0; }, 30s));
    switcher.stop();
    switcher.join();
}

}  // namespace
}  // namespace wallpaper
