#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "linux/settings_file.h"

namespace wallpaper {

// Keeps the window's choices in the settings file for the next start. The
// file is written on a thread of its own, so neither GTK's thread nor the
// switching thread waits for the disk; choices made faster than the disk
// takes them are written together, the last of each kind winning.
class ChoiceKeeper {
public:
    // `kept`: what the file held at start.
    ChoiceKeeper(std::string ini_file, KeptChoices kept);
    // Writes what is still waiting, then ends its thread.
    ~ChoiceKeeper();
    ChoiceKeeper(const ChoiceKeeper&) = delete;
    ChoiceKeeper& operator=(const ChoiceKeeper&) = delete;

    // Any thread.
    void keep_category(int number);
    void keep_interval(std::string text);
    // What the file holds once every choice is written.
    KeptChoices latest() const;

private:
    void write_waiting();

    const std::string ini_file_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    KeptChoices latest_;   // under mutex_
    KeptChoices waiting_;  // under mutex_
    bool ending_ = false;  // under mutex_
    std::thread writer_;
};

}  // namespace wallpaper
