// The threads of the sources dialog's "测试", against a loopback server that
// never answers: a new round cancels the old one, closing cancels all, and
// no thread is left once the owner goes.
#include "switcher/checks/check_rounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/picture_server.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "switcher/checks/source_check.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the checks report, and how many are inside check_source now.
struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    int inside = 0;
    int started = 0;

    void wait_for_started(int count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started >= count; }))
            << started << " of " << count << " checks started";
    }
    std::size_t ended() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
};

// A round of the dialog: one check per source, for the categories on plain
// HTTP (1 to 4, as the loopback server speaks it), with the program's own
// limits for a check (seconds long), the round's flag handed on.
std::vector<CheckRounds::Check> round_of(const std::vector<CategorySource>& sources,
                                         const ServiceHostNames& hosts, Results& results) {
    std::vector<CheckRounds::Check> checks;
    for (std::size_t row = 0; row < sources.size(); ++row) {
        checks.push_back([&results, source = sources[row], hosts,
                          row](const std::atomic<bool>& cancelled) {
            {
                std::lock_guard lock(results.mutex);
                ++results.inside;
                ++results.started;
            }
            results.changed.notify_all();
            HttpLimits limits = check_limits();
            limits.cancel = &cancelled;
            const EndpointCheck got =
                check_source(category(static_cast<int>(row % 4) + 1), source, hosts, {}, limits);
            {
                std::lock_guard lock(results.mutex);
                --results.inside;
                results.texts.push_back(got.text);
            }
            results.changed.notify_all();
        });
    }
    return checks;
}

class CheckRoundsTest : public ::testing::Test {
protected:
    void SetUp() override { server_.set_fault(testing::Fault::stall); }

    // Five categories, all on the stalled server: the picture service, and
    // Bing, whose list comes and whose picture then never does.
    std::vector<CategorySource> stalled_sources() const {
        std::vector<CategorySource> sources(5);
        sources[1].kind = SourceKind::bing;
        sources[1].base = "http://" + server_.host();
        return sources;
    }
    ServiceHostNames hosts() const { return {server_.host(), server_.host(), server_.host()}; }

    testing::PictureServer server_{{}};
    testing::TempDir temp_;
};

// Within a few seconds, where the checks' own limits are 8 to 20 seconds:
// only the cancel can have ended them.
constexpr auto well_before_the_limits = 5s;

TEST_F(CheckRoundsTest, ANewRoundCancelsTheOldOne) {
    Results first;
    Results second;
    CheckRounds rounds;
    // The picture service only: every check waits on the server.
    const std::vector<CategorySource> service(5);
    rounds.start_round(round_of(service, hosts(), first));
    first.wait_for_started(5);
    EXPECT_EQ(rounds.running(), 5u);

    const auto start = Clock::now();
    rounds.start_round(round_of(service, hosts(), second));
    {
        std::unique_lock lock(first.mutex);
        EXPECT_TRUE(first.changed.wait_until(lock, start + well_before_the_limits,
                                             [&] { return first.texts.size() == 5; }))
            << first.texts.size() << " of the old round's 5 checks ended";
    }
    // The new round goes on until it too is cancelled. (An old check's
    // thread counts as running until it has returned from its check, a
    // moment after its result.)
    second.wait_for_started(5);
    EXPECT_EQ(second.ended(), 0u);
    EXPECT_TRUE(testing::eventually([&] { return rounds.running() == 5u; }, 2s))
        << rounds.running() << " checks running";
    rounds.cancel_and_join();
    EXPECT_EQ(second.ended(), 5u);
    EXPECT_EQ(rounds.running(), 0u);
}

// The dialog closes: cancel() returns at once, the threads end soon, and the
// owner's end waits for the last of them.
TEST_F(CheckRoundsTest, ClosingCancelsEveryRoundAndTheOwnerWaitsForAll) {
    Results results;
    {
        CheckRounds rounds;
        for (int round = 0; round < 3; ++round) {
            rounds.start_round(round_of(stalled_sources(), hosts(), results));
        }
        results.wait_for_started(15);
        const auto start = Clock::now();
        rounds.cancel();
        EXPECT_LT(Clock::now() - start, 1s) << "cancel() waited for the threads";
        std::unique_lock lock(results.mutex);
        EXPECT_TRUE(results.changed.wait_until(lock, start + well_before_the_limits,
                                               [&] { return results.texts.size() == 15; }));
    }
    std::lock_guard lock(results.mutex);
    EXPECT_EQ(results.inside, 0);
    EXPECT_EQ(results.texts.size(), 15u);
}

TEST_F(CheckRoundsTest, TheOwnersEndCancelsAndJoinsChecksStillWaiting) {
    Results results;
    auto start = Clock::now();
    {
        CheckRounds rounds;
        rounds.start_round(round_of(stalled_sources(), hosts(), results));
        results.wait_for_started(5);
        start = Clock::now();
    }
    EXPECT_LT(Clock::now() - start, well_before_the_limits);
    std::lock_guard lock(results.mutex);
    EXPECT_EQ(results.inside, 0);
    EXPECT_EQ(results.texts.size(), 5u);
}

// Checks that end by themselves are joined at the next round: the threads
// do not pile up.
TEST_F(CheckRoundsTest, EndedChecksAreJoinedAtTheNextRound) {
    server_.set_fault(testing::Fault::none);
    Results results;
    CheckRounds rounds;
    std::vector<CategorySource> sources(5);
    for (int round = 1; round <= 4; ++round) {
        rounds.start_round(round_of(sources, hosts(), results));
        // The round before had ended: only this round's threads are held.
        EXPECT_EQ(rounds.held(), 5u) << "round " << round;
        const auto deadline = Clock::now() + 10s;
        while (rounds.running() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(rounds.running(), 0u);
    }
    EXPECT_EQ(results.ended(), 20u);
    for (const std::string& text : results.texts) EXPECT_TRUE(text.starts_with("✓ ")) << text;
}

// A check held in one call that no flag ends (a folder on a share gone
// offline, here a latch the test opens): the owner's wait for it is bounded,
// and the check stays owned until it ends, then is joined.
TEST(CheckRounds, TheWaitForACheckThatIgnoresItsFlagIsBounded) {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    bool inside = false;
    CheckRounds rounds;
    std::vector<CheckRounds::Check> checks;
    checks.push_back([&](const std::atomic<bool>&) {
        std::unique_lock lock(mutex);
        inside = true;
        opened.notify_all();
        opened.wait(lock, [&] { return open; });
    });
    // One that honours its flag ends with the cancel.
    checks.push_back([](const std::atomic<bool>& cancelled) {
        while (!cancelled.load()) std::this_thread::sleep_for(1ms);
    });
    rounds.start_round(std::move(checks));
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return inside; });
    }
    EXPECT_FALSE(rounds.cancel_and_join_for(100ms));
    EXPECT_TRUE(testing::eventually([&] { return rounds.running() == 1u; }, 10s));
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    EXPECT_TRUE(rounds.cancel_and_join_for(60s));
    EXPECT_EQ(rounds.held(), 0u);
}

}  // namespace
}  // namespace wallpaper
