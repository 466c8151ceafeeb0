#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wallpaper {

// The threads of the sources dialog's "测试": each round's checks run on
// threads of their own, owned here and joined, never detached. A new round
// cancels the rounds before it, cancel() cancels them all (the dialog
// closes), and the destructor cancels and then waits for every thread, so
// that none is still inside an HTTP call when its owner, or the program,
// goes. A check may sit in one system call that no flag ends (a folder on a
// share that has gone offline): join_for bounds the wait for such a one.
class CheckRounds {
public:
    // One check. `cancelled` turns true once its round is cancelled: the
    // check hands it to the HTTP client (HttpLimits::cancel) and reads it
    // between its steps, and then ends soon.
    using Check = std::function<void(const std::atomic<bool>& cancelled)>;

    CheckRounds() = default;
    ~CheckRounds();
    CheckRounds(const CheckRounds&) = delete;
    CheckRounds& operator=(const CheckRounds&) = delete;

    // Cancels every earlier round, then starts each of `checks` on a thread
    // of its own. Threads of earlier rounds that have ended are joined here.
    void start_round(std::vector<Check> checks);

    // Cancels every round; returns at once.
    void cancel();

    // Cancels every round and waits until all threads have ended.
    void cancel_and_join();
    // Cancels every round and waits up to `bound` for the threads to end;
    // those that ended are joined. True when none is left.
    bool cancel_and_join_for(std::chrono::milliseconds bound);

    // Threads started and not yet ended.
    std::size_t running() const;
    // Threads held: not yet joined, ended or not.
    std::size_t held() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void join_ended();
    // Told each time a thread ends; shared with the threads.
    struct Ends {
        std::mutex mutex;
        std::condition_variable changed;
    };

    const std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
    mutable std::mutex mutex_;
    std::vector<Worker> workers_;
    // The flag of the round in progress; earlier ones are set already.
    std::shared_ptr<std::atomic<bool>> round_cancelled_;
};

}  // namespace wallpaper
