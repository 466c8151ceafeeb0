#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The waits public services asked for (429 or 503), by host: every category
// that asks the same host waits, and the wait outlives "保存" and a new start
// (it is kept in a small file in the cache folder).
namespace wallpaper {

struct ServiceWait {
    std::chrono::steady_clock::time_point until;
    long status = 0;  // the answer that asked for it; 0 for a failure
    // For a failure: what failed (kept in memory only).
    std::exception_ptr failure{};
};

class ServiceWaits {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Kept in `file` (UTF-8; empty: kept in memory only), read from it at
    // `now`.
    ServiceWaits(std::string file, TimePoint now);

    // The wait `host` asked for that still runs at `now`, if any.
    std::optional<ServiceWait> wait_for(const std::string& host, TimePoint now) const;
    // `host` asked (with `status`) to be left alone for `wait` from `now`; a
    // longer wait already running stays.
    void wait(const std::string& host, TimePoint now, std::chrono::seconds wait, long status);
    // Asking `host` failed with `failure` at `now`: nobody asks it again for
    // `wait` (unless a longer wait runs already).
    void failed(const std::string& host, TimePoint now, std::chrono::seconds wait,
                std::exception_ptr failure);

private:
    void save(TimePoint now) const;

    const std::string file_;
    mutable std::mutex mutex_;
    std::map<std::string, ServiceWait> waits_;
};

// The waits of the program's sources that keep their pictures in
// `cache_folder`: one object for all of them in this process, read at `now`
// when made.
std::shared_ptr<ServiceWaits> service_waits(const std::string& cache_folder,
                                            ServiceWaits::TimePoint now);

}  // namespace wallpaper
