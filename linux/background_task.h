#pragma once

#include <glib.h>

#include <exception>
#include <functional>
#include <string>
#include <thread>

// Work that may take a while (a fetch, a copy, the desktop's command) done
// on a thread of its own, its end handed back to GTK's thread.
namespace wallpaper {

// Why a piece of work failed: a few words for a label, and the whole of it.
struct FailureReason {
    std::string brief;
    std::string full;
};

// The user's words for what `failure` holds.
FailureReason failure_reason(const std::exception_ptr& failure);

// One piece of work at a time. GTK's thread only.
class BackgroundTask {
public:
    BackgroundTask() = default;
    // Waits for the work under way (each piece has its own time limits);
    // its `done` is then never called.
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    bool busy() const { return thread_.joinable(); }
    // Runs `work` on a thread, then `done` on GTK's thread with what it
    // threw (null when it went well). False, and nothing runs, when busy or
    // when no thread can be made.
    bool start(std::function<void()> work, std::function<void(std::exception_ptr)> done);

private:
    static gboolean on_done(gpointer self);

    std::thread thread_;
    std::function<void(std::exception_ptr)> done_;
    // Written by the thread, read once it is joined.
    std::exception_ptr failure_;
};

}  // namespace wallpaper
