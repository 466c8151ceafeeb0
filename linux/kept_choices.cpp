/*
 * Each keep call records a choice under the mutex both in what latest() reports and in what is
 * still to be saved, then wakes the writer thread, which takes the whole batch and saves it
 * unlocked.
 */
#include "linux/kept_choices.h"

#include <cstdio>
#include <utility>

namespace wallpaper {

// writer_ is declared last, so its thread starts only once the mutex and the choices exist.
ChoiceKeeper::ChoiceKeeper(std::string ini_file, KeptChoices kept)
    : ini_file_(std::move(ini_file)),
      latest_(std::move(kept)),
      writer_([this] { write_waiting(); }) {}

ChoiceKeeper::~ChoiceKeeper() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void ChoiceKeeper::keep_category(int number) {
    {
        const std::lock_guard lock(mutex_);
        waiting_.category = number;
        latest_.category = number;
    }
    changed_.notify_all();
}

void ChoiceKeeper::keep_interval(std::string text) {
    {
        const std::lock_guard lock(mutex_);
        // Copied before the next line moves text away.
        latest_.interval_text = text;
        waiting_.interval_text = std::move(text);
    }
    changed_.notify_all();
}

KeptChoices ChoiceKeeper::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

void ChoiceKeeper::write_waiting() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock,
                      [this] { return ending_ || waiting_.category || waiting_.interval_text; });
        if (!waiting_.category && !waiting_.interval_text) return;  // ending, all written
        // Emptied before the save, so a choice arriving meanwhile stays for another round: 5
        // chosen while 3 is being written gets its own write, even when ending.
        const KeptChoices choices = std::exchange(waiting_, {});
        lock.unlock();
        try {
            save_choices(ini_file_, choices);
        } catch (const std::exception& error) {
            // This start goes on with the choice; the next one starts as the
            // file says.
            std::fprintf(stderr, "%s\n", error.what());
        }
        lock.lock();
    }
}

}  // namespace wallpaper
