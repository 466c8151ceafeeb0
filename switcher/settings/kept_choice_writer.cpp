/*
 * Hands the two choices from the calling threads to one writer thread through one-place slots,
 * category_ and interval_, guarded by mutex_ and signalled by changed_. The keep calls overwrite a
 * slot and return; write_waiting empties the slots and runs the steps with the mutex released.
 * flush and the destructor set a flag that makes a waiting interval due at once, then wait for the
 * writer.
 */
#include "switcher/settings/kept_choice_writer.h"

#include <utility>

#include "switcher/settings/interval.h"

namespace wallpaper {

KeptChoiceWriter::KeptChoiceWriter(Steps steps, std::string kept_interval,
                                   std::chrono::milliseconds settle)
    : steps_(std::move(steps)), settle_(settle), kept_interval_(std::move(kept_interval)) {
    // Started in the body, once every member the thread uses has been initialised.
    writer_ = std::thread([this] { write_waiting(); });
}

KeptChoiceWriter::~KeptChoiceWriter() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void KeptChoiceWriter::keep_category(int number) {
    {
        const std::lock_guard lock(mutex_);
        category_ = number;
    }
    changed_.notify_all();
}

void KeptChoiceWriter::keep_interval(std::string text) {
    // An unreadable text returns here, so a readable one already waiting keeps its place and due
    // time.
    if (!interval_seconds_from_text(text)) return;
    {
        const std::lock_guard lock(mutex_);
        interval_ = std::move(text);
        interval_due_ = std::chrono::steady_clock::now() + settle_;
    }
    changed_.notify_all();
}

bool KeptChoiceWriter::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    hurry_ = true;
    changed_.notify_all();
    const bool written =
        changed_.wait_for(lock, bound, [this] { return !category_ && !interval_ && !writing_; });
    // After a timeout, an interval still waiting goes back to its own due time.
    hurry_ = false;
    return written;
}

template <typename Value, typename Write>
bool KeptChoiceWriter::write(KeptChoice choice, const Value& value, const Write& step) {
    std::exception_ptr failure;
    try {
        if (step) step(value);
    } catch (...) {
        failure = std::current_exception();
    }
    bool tell = false;
    {
        const std::lock_guard lock(mutex_);
        bool& told = failure_told_[static_cast<int>(choice)];
        tell = failure && !told;
        // A success clears the mark, so the next failure is told again.
        told = failure != nullptr;
    }
    if (tell && steps_.failed) steps_.failed(choice, failure);
    return !failure;
}

void KeptChoiceWriter::write_waiting() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool interval_due =
            interval_ && (hurry_ || ending_ || std::chrono::steady_clock::now() >= interval_due_);
        if (category_ || interval_due) {
            const std::optional<int> category = std::exchange(category_, std::nullopt);
            std::optional<std::string> interval;
            if (interval_due) {
                interval = std::exchange(interval_, std::nullopt);
                // Typed and typed back: the settings hold it already.
                if (*interval == kept_interval_) interval.reset();
            }
            // Set before the unlock: the slots are already empty, and flush would otherwise report
            // a write still under way as finished.
            writing_ = true;
            lock.unlock();
            if (category) write(KeptChoice::category, *category, steps_.keep_category);
            const bool interval_kept =
                interval && write(KeptChoice::interval, *interval, steps_.keep_interval);
            lock.lock();
            // Updated only after success, so a text whose write failed is tried again when entered
            // again.
            if (interval_kept) kept_interval_ = *interval;
            writing_ = false;
            changed_.notify_all();
            continue;
        }
        // Tested only after the slots, so what waits at the end is written first.
        if (ending_) return;
        if (interval_) {
            changed_.wait_until(lock, interval_due_);
        } else {
            changed_.wait(lock);
        }
    }
}

}  // namespace wallpaper
