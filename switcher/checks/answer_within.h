#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace wallpaper {

// Asks `question` on a thread of its own and waits up to `bound` for its
// answer; nothing once the bound has passed. For a question that may stand
// still in one system call no flag ends, such as whether a folder on a share
// that has gone offline exists (the network's time-out is half a minute and
// more), asked on the window's thread. Such a question is left to end by
// itself: its thread holds nothing but its own copy of the question and the
// answer's place, so nothing it uses goes before it.
template <typename Question>
auto answer_within(Question question, std::chrono::milliseconds bound)
    -> std::optional<decltype(question())> {
    using Answer = decltype(question());
    struct Place {
        std::mutex mutex;
        std::condition_variable given;
        std::optional<Answer> answer;
        bool ended = false;
    };
    const auto place = std::make_shared<Place>();
    std::thread([place, question = std::move(question)]() mutable {
        std::optional<Answer> answer;
        try {
            answer = question();
        } catch (...) {
            // No answer, as when it takes too long.
        }
        {
            std::lock_guard lock(place->mutex);
            place->answer = std::move(answer);
            place->ended = true;
        }
        place->given.notify_all();
    }).detach();
    std::unique_lock lock(place->mutex);
    if (!place->given.wait_for(lock, bound, [&] { return place->ended; })) return std::nullopt;
    return std::move(place->answer);
}

}  // namespace wallpaper
