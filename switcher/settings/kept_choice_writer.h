#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace wallpaper {

// The two choices of the window kept for the next start.
enum class KeptChoice { category, interval };

// Keeps the window's choices for the next start off the threads that make
// them: a thread of its own writes them (the settings file or the registry
// may be slow, or held by another write), the latest of each kind winning. An
// interval is written once its text has stood for `settle`, so that typing
// "15" writes once; a text that does not read as an interval is not kept, and
// neither is one that is kept already.
class KeptChoiceWriter {
public:
    struct Steps {
        std::function<void(int number)> keep_category;
        std::function<void(const std::string& text)> keep_interval;
        // On the writer's thread, when a write threw: which choice and why.
        // Told once until a write of that choice succeeds again.
        std::function<void(KeptChoice choice, std::exception_ptr why)> failed;
    };

    // `kept_interval`: the interval text the settings hold already.
    KeptChoiceWriter(Steps steps, std::string kept_interval,
                     std::chrono::milliseconds settle = std::chrono::seconds(1));
    // Writes what waits, an interval at once, then ends its thread.
    ~KeptChoiceWriter();
    KeptChoiceWriter(const KeptChoiceWriter&) = delete;
    KeptChoiceWriter& operator=(const KeptChoiceWriter&) = delete;

    // Any thread; neither waits for a write.
    void keep_category(int number);
    void keep_interval(std::string text);

    // Writes what waits now, an interval too; true once it is written (or
    // failed), false when `bound` passed first.
    bool flush(std::chrono::milliseconds bound);

private:
    void write_waiting();
    // True when the step wrote it.
    template <typename Value, typename Write>
    bool write(KeptChoice choice, const Value& value, const Write& step);

    const Steps steps_;
    const std::chrono::milliseconds settle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_.
    std::optional<int> category_;
    std::optional<std::string> interval_;
    std::chrono::steady_clock::time_point interval_due_{};
    std::string kept_interval_;
    bool hurry_ = false;    // write an interval without waiting for it to settle
    bool writing_ = false;  // a write is under way
    bool ending_ = false;
    bool failure_told_[2] = {false, false};
    std::thread writer_;
};

}  // namespace wallpaper
