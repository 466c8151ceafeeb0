/*
 * Runs checks on threads of their own and keeps each thread until it is joined. Cancelling only
 * sets the round's shared flag; a check has to notice it and return, after which its thread marks
 * itself ended and wakes any bounded wait. One mutex guards the worker list and the current flag,
 * a second one the end notices, and the two are never held together.
 */
#include "switcher/checks/check_rounds.h"

#include <utility>

namespace wallpaper {

CheckRounds::~CheckRounds() { cancel_and_join(); }

void CheckRounds::join_ended() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->ended->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void CheckRounds::start_round(std::vector<Check> checks) {
    std::lock_guard lock(mutex_);
    if (round_cancelled_) round_cancelled_->store(true);
    // Joining under mutex_ cannot deadlock: these threads have marked themselves ended, and that
    // code never takes mutex_.
    join_ended();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    round_cancelled_ = cancelled;
    for (Check& check : checks) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // The thread holds what it reads, so nothing it uses goes before it.
        std::thread thread([check = std::move(check), cancelled, ended, ends = ends_] {
            // The destructor marks the end however the check finishes. The flag is set under the
            // mutex so that a waiter which has just read false cannot miss the notice before it
            // sleeps.
            struct MarkEnded {
                std::atomic<bool>& ended;
                Ends& ends;
                ~MarkEnded() {
                    {
                        std::lock_guard lock(ends.mutex);
                        ended.store(true);
                    }
                    ends.changed.notify_all();
                }
            } mark{*ended, *ends};
            try {
                check(*cancelled);
            } catch (...) {
                // A check reports its own failures; nothing may end the program.
            }
        });
        workers_.push_back(Worker{std::move(thread), std::move(ended)});
    }
}

void CheckRounds::cancel() {
    std::lock_guard lock(mutex_);
    if (round_cancelled_) round_cancelled_->store(true);
}

void CheckRounds::cancel_and_join() {
    std::vector<Worker> workers;
    {
        // The list is moved out so that the joins run without the lock; running() and cancel()
        // stay usable meanwhile.
        std::lock_guard lock(mutex_);
        if (round_cancelled_) round_cancelled_->store(true);
        workers = std::move(workers_);
        workers_.clear();
    }
    for (Worker& worker : workers) worker.thread.join();
}

bool CheckRounds::cancel_and_join_for(std::chrono::milliseconds bound) {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    {
        std::lock_guard lock(mutex_);
        if (round_cancelled_) round_cancelled_->store(true);
        for (const Worker& worker : workers_) flags.push_back(worker.ended);
    }
    {
        std::unique_lock lock(ends_->mutex);
        // Waits on copied flags, which stay valid even if another call erases their workers. A
        // round started during the wait is not among them, but makes the result false.
        ends_->changed.wait_for(lock, bound, [&] {
            for (const auto& ended : flags) {
                if (!ended->load()) return false;
            }
            return true;
        });
    }
    std::lock_guard lock(mutex_);
    join_ended();
    return workers_.empty();
}

std::size_t CheckRounds::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Worker& worker : workers_) count += worker.ended->load() ? 0 : 1;
    return count;
}

std::size_t CheckRounds::held() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace wallpaper
