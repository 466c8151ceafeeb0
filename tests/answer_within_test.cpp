// A question asked on the window's thread with a bound: the answer when it
// comes in time, nothing when the question stands still (a folder on a share
// gone offline), and the question's thread ends by itself later.
#include "switcher/checks/answer_within.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/folder_walk.h"
#include "support/temp_dir.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;

TEST(AnswerWithin, GivesTheAnswerThatComesInTime) {
    testing::TempDir dir;
    const std::string folder = dir.str();
    EXPECT_EQ(answer_within([folder] { return is_folder(folder); }, 60s), true);
    EXPECT_EQ(answer_within([folder] { return is_folder(folder + "/none"); }, 60s), false);
    EXPECT_EQ(answer_within([]() -> bool { throw std::runtime_error("no"); }, 60s), std::nullopt);
}

// The question waits for a gate the test opens only after the bound: the
// caller is back with nothing, and the question still ends on its own.
TEST(AnswerWithin, LeavesAQuestionThatStandsStill) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        bool ended = false;
    };
    const auto gate = std::make_shared<Gate>();
    const auto answer = answer_within(
        [gate] {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });
            gate->ended = true;
            gate->changed.notify_all();
            return true;
        },
        50ms);
    EXPECT_EQ(answer, std::nullopt);
    std::unique_lock lock(gate->mutex);
    EXPECT_FALSE(gate->ended);
    gate->open = true;
    gate->changed.notify_all();
    EXPECT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->ended; }));
}

}  // namespace
}  // namespace wallpaper
