/*
 * Keeps, per host, the time until which that host is not to be asked again, and carries the waits
 * a service asked for across restarts in a JSON file. Callers share one object per cache folder,
 * look a host up before asking it, and record a wait after a refusal or a failure. In memory the
 * deadlines are steady-clock times; they become wall-clock seconds only on the way to the file and
 * are turned back when the constructor reads it.
 */
#include "switcher/sources/service_waits.h"

#include <nlohmann/json.hpp>

#include "platform/file_steps.h"
#include "switcher/files/json_text.h"
#include "switcher/sources/retry_after.h"

namespace wallpaper {
namespace {

using namespace std::chrono;

constexpr const char* waits_file_name = "waits.json";

// The file's times are the wall clock's (seconds since 1970): the steady
// clock starts anew with each start.
long long wall_seconds(ServiceWaits::TimePoint at, ServiceWaits::TimePoint now) {
    // Carries the time left over to the wall clock: a deadline 90 s after `now`, at wall time
    // 1000, is stored as 1090.
    return duration_cast<seconds>((system_clock::now() + (at - now)).time_since_epoch()).count();
}

}  // namespace

ServiceWaits::ServiceWaits(std::string file, TimePoint now) : file_(std::move(file)) {
    if (file_.empty()) return;
    std::string text;
    try {
        text = read_file_head(file_, 64 * 1024);
    } catch (const FileError&) {
        return;  // none kept yet
    }
    const auto kept = parse_json(text);
    if (!kept.is_object()) return;
    const auto wall_now = system_clock::now();
    for (const auto& [host, wait] : kept.items()) {
        if (!wait.is_object() || !wait.contains("until") || !wait["until"].is_number_integer()) {
            continue;
        }
        // What remains by the wall clock, so time spent between runs counts: a stored 1090 read at
        // 1030 leaves 60 s.
        const auto left =
            system_clock::time_point(seconds(wait["until"].get<long long>())) - wall_now;
        // A clock set back, or a file edited by hand, asks no longer than a
        // service may.
        if (left <= seconds(0) || left > max_retry_wait) continue;
        const long status = wait.value("status", 0L);
        waits_[host] = {now + duration_cast<steady_clock::duration>(left), status};
    }
}

std::optional<ServiceWait> ServiceWaits::wait_for(const std::string& host, TimePoint now) const {
    std::lock_guard lock(mutex_);
    const auto it = waits_.find(host);
    // An expired entry stays in the map but reads as no wait; the deadline itself already counts
    // as over.
    if (it == waits_.end() || now >= it->second.until) return std::nullopt;
    return it->second;
}

void ServiceWaits::wait(const std::string& host, TimePoint now, std::chrono::seconds wait,
                        long status) {
    {
        // The lock must end before save(), which takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        ServiceWait& kept = waits_[host];
        // A new host's entry starts at the clock's epoch, so it normally gives way here.
        if (kept.until > now + wait) return;
        kept = {now + wait, status};
    }
    save(now);
}

void ServiceWaits::failed(const std::string& host, TimePoint now, std::chrono::seconds wait,
                          std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    ServiceWait& kept = waits_[host];
    if (kept.until > now + wait) return;
    // Status 0 marks a failure, which save() leaves out, so there is nothing to write here.
    kept = {now + wait, 0, std::move(failure)};
}

void ServiceWaits::save(TimePoint now) const {
    if (file_.empty()) return;
    nlohmann::json kept = nlohmann::json::object();
    {
        std::lock_guard lock(mutex_);
        for (const auto& [host, wait] : waits_) {
            if (wait.until <= now || wait.status == 0) continue;
            kept[host] = {{"until", wall_seconds(wait.until, now)}, {"status", wait.status}};
        }
    }
    try {
        const std::string text = kept.dump(2);
        // Written beside the file and then moved over it, so a failed write leaves the previous
        // file in place.
        PartFile part(file_ + ".part");
        part.write(text.data(), text.size());
        part.close();
        part.replace(file_);
    } catch (const std::exception&) {
        // Not kept for the next start; this one still waits.
    }
}

std::shared_ptr<ServiceWaits> service_waits(const std::string& cache_folder,
                                            ServiceWaits::TimePoint now) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<ServiceWaits>> made;
    std::lock_guard lock(mutex);
    // Only weak references are held: once the last user lets go, the next call builds a new object
    // from the file.
    if (auto existing = made[cache_folder].lock()) return existing;
    std::string file;
    if (!cache_folder.empty()) {
        try {
            create_folders(cache_folder);
            file = cache_folder + "/" + waits_file_name;
        } catch (const FileError&) {
            // A cache folder that cannot be made: the waits last this start.
        }
    }
    auto waits = std::make_shared<ServiceWaits>(file, now);
    made[cache_folder] = waits;
    return waits;
}

}  // namespace wallpaper
