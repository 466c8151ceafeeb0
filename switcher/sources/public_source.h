#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "switcher/sources/picture_cache.h"
#include "switcher/sources/picture_source.h"
#include "switcher/sources/service_waits.h"

// What Bing's and Wallhaven's sources share: the courtesy owed to a public
// service. A category tries at most one new picture a minute, whether the
// try succeeds or fails, and shows its cached pictures in between; a picture
// already in the cache is never downloaded again; a service that answered 429
// or 503 is left alone, by every category, for as long as it asked (never
// less than the minute). While the service cannot give a new picture, for any
// reason, the category shows its cached pictures.
namespace wallpaper {

inline constexpr std::chrono::minutes new_picture_spacing{1};

// A picture a source means to give: where to fetch it, where it came from.
struct PictureOffer {
    std::string url;
    PictureOrigin origin;
};

class PublicSource : public PictureSource {
public:
    Picture take(PictureFetcher& fetcher, bool want_new) final;
    // One of the category's cached pictures; the service is not asked, and
    // its spacing and waits stay as they are.
    std::optional<Picture> take_without_download(PictureFetcher& fetcher, bool want_new,
                                                 std::exception_ptr why) final;

protected:
    PublicSource(SourceKind kind, const Category& category, const CategorySource& source,
                 const SourceContext& context);

    // The next new picture; asks the service when its list is used up (with
    // ask_alone). Throws SourceError for a bad answer, or the fetcher's errors.
    virtual PictureOffer next_offer(PictureFetcher& fetcher) = 0;

    // Runs `ask` (network work) with `lock` on mutex() released, unless
    // another thread is asking already: then waits for that one instead and
    // throws what it threw. True when this thread asked.
    bool ask_alone(std::unique_lock<std::mutex>& lock, const std::function<void()>& ask);

    // The API's answer at `url`; an answer too large is refused in the
    // source's name.
    std::string ask_text(PictureFetcher& fetcher, const std::string& url) const;

    std::mutex& mutex() { return mutex_; }
    const SourceContext& context() const { return context_; }
    const PictureCache& cache() const { return turns_.cache(); }
    const std::string& base() const { return base_; }
    const std::string& caption() const { return caption_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    Picture take_new(PictureFetcher& fetcher);
    std::exception_ptr wait_failure(const ServiceWait& wait, TimePoint now) const;

    const SourceContext context_;
    const std::string base_;
    const std::string host_;     // whose wait this source keeps
    const std::string caption_;  // the source's name for the user
    CachedTurns turns_;
    const std::shared_ptr<ServiceWaits> waits_;

    std::mutex mutex_;
    std::optional<TimePoint> last_try_;  // of a new picture
    std::exception_ptr last_failure_;    // of that try; null when it succeeded
    // ask_alone: whether a thread is asking, and how its last ask ended.
    bool asking_ = false;
    std::uint64_t asks_ = 0;
    std::exception_ptr ask_failure_;
    std::condition_variable asked_;
};

}  // namespace wallpaper
