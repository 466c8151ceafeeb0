/*
 * Gives pictures from a public service while sparing it requests. take() chooses between a cached
 * picture and a new one by the time of the last new picture and by any wait the service has asked
 * for; a 429 or 503 answer starts such a wait and sends the call to the cache. ask_alone() lets
 * threads that need the same answer share one request. The mutex is held only for short looks at
 * the shared state, not during downloads or cache reads.
 */
#include "switcher/public_source.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "switcher/retry_after.h"

namespace wallpaper {
namespace {

// Rounds up so that nobody is told to come back too early: 119 s stays in seconds, 121 s becomes 3
// minutes, and 2 h 1 min becomes 3 hours. Less than a second shows as 1.
std::string wait_text(std::chrono::seconds wait) {
    using namespace std::chrono;
    if (wait < 2min) return std::to_string(std::max<seconds::rep>(wait.count(), 1)) + " 秒";
    if (wait < 2h) return std::to_string(ceil<minutes>(wait).count()) + " 分钟";
    return std::to_string(ceil<hours>(wait).count()) + " 小时";
}

// These are the HTTP statuses for too many requests and for a service unavailable for now, both of
// which may carry Retry-After.
bool asks_to_wait(const HttpStatusError& error) {
    return error.status() == 429 || error.status() == 503;
}

}  // namespace

PublicSource::PublicSource(SourceKind kind, const Category& category, const CategorySource& source,
                           const SourceContext& context)
    : context_(context),
      base_([&] {
          // Trailing slashes are removed from a configured base and a built-in one alike, so
          // "host/x//" becomes "host/x".
          std::string base = source.base.empty() ? std::string(public_base(kind)) : source.base;
          while (base.ends_with('/')) base.pop_back();
          return base;
      }()),
      caption_(source_kind_caption(kind)),
      cache_(context.cache_folder, category.key) {}

Picture PublicSource::take(PictureFetcher& fetcher, bool want_new) {
    const TimePoint now = context_.now();
    bool waiting = false;
    bool recent = false;
    {
        std::lock_guard lock(mutex_);
        waiting = wait_until_ && now < *wait_until_;
        recent = last_new_ && now - *last_new_ < new_picture_spacing;
    }
    // want_new overrides the spacing between new pictures, but not a wait the service asked for.
    if (waiting || (recent && !want_new)) {
        if (auto cached = take_cached(fetcher)) return std::move(*cached);
        // Within the minute with nothing cached (a cache folder that cannot
        // be written), a new picture is the only picture there is.
        if (waiting) refuse_while_waiting(now);
    }
    try {
        return take_new(fetcher);
    } catch (const HttpStatusError& error) {
        if (!asks_to_wait(error)) throw;
        // The clock is read again because the request itself took time, and the wait counts from
        // the answer. Retry-After may hold a date, which is why retry_wait() also gets the system
        // clock.
        const TimePoint answered = context_.now();
        {
            std::lock_guard lock(mutex_);
            wait_until_ =
                answered + retry_wait(error.retry_after(), std::chrono::system_clock::now());
            wait_status_ = error.status();
        }
        if (auto cached = take_cached(fetcher)) return std::move(*cached);
        refuse_while_waiting(answered);
    }
}

Picture PublicSource::take_new(PictureFetcher& fetcher) {
    PictureOffer offer = next_offer(fetcher);
    // Set before cache_.add(), so that the cached origin carries the address too.
    offer.origin.address = offer.url;
    PartFile part = fetcher.download(offer.url);
    std::string name;
    try {
        name = cache_.add(part.path(), offer.url, offer.origin);
    } catch (const std::exception&) {
        // The cache only spares the service; the picture is given all the same.
    }
    {
        std::lock_guard lock(mutex_);
        last_new_ = context_.now();
        last_given_ = name;
    }
    return Picture{std::move(part), std::move(offer.origin)};
}

std::optional<Picture> PublicSource::take_cached(PictureFetcher& fetcher) {
    std::vector<CachedPicture> pictures = cache_.pictures();
    {
        std::lock_guard lock(mutex_);
        // Avoids giving the same picture twice in a row, unless it is the only one cached.
        if (pictures.size() > 1) {
            std::erase_if(pictures, [&](const CachedPicture& p) { return p.name == last_given_; });
        }
        // random_ is shared between threads, so the shuffle needs the lock.
        std::shuffle(pictures.begin(), pictures.end(), random_);
    }
    for (CachedPicture& picture : pictures) {
        try {
            PartFile part = fetcher.copy_file(picture.path);
            std::lock_guard lock(mutex_);
            last_given_ = picture.name;
            return Picture{std::move(part), std::move(picture.origin)};
        } catch (const NotAPictureError&) {
            cache_.remove(picture.name);  // broken: never offered again
        } catch (const FileError&) {
            // Removed meanwhile (the cache trimmed): another one will do.
        }
    }
    return std::nullopt;
}

void PublicSource::refuse_while_waiting(TimePoint now) {
    TimePoint until;
    long status = 0;
    {
        std::lock_guard lock(mutex_);
        until = wait_until_.value_or(now);
        status = wait_status_;
    }
    // Rounds up as well: 0.4 s left counts as 1 second.
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    throw SourceError(caption_ + (status == 429 ? "说请求太频繁" : "暂时不能提供图片") + "（HTTP " +
                      std::to_string(status) + "），要等 " + wait_text(left) +
                      "后才能再向它要图片；这个类别还没有存下的图片可以先用");
}

// Puts the source's caption before the reason, so the message says which source gave the answer.
std::string PublicSource::ask_text(PictureFetcher& fetcher, const std::string& url) const {
    try {
        return fetcher.get_text(url);
    } catch (const SourceError& error) {
        throw SourceError(caption_ + "的回答无法使用：" + error.what());
    }
}

// Call with `lock` held; it is held again on return and on a throw. True means this thread ran
// `ask`, false that another thread's request has just ended well, so the caller can look at the
// shared state again.
bool PublicSource::ask_alone(std::unique_lock<std::mutex>& lock, const std::function<void()>& ask) {
    if (asking_) {
        // Waits for the count to change rather than for asking_ to clear, so a further request
        // that starts before this thread wakes cannot keep it waiting.
        const std::uint64_t seen = asks_;
        asked_.wait(lock, [&] { return asks_ != seen; });
        if (ask_failure_) std::rethrow_exception(ask_failure_);
        return false;
    }
    asking_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
        ask();
    } catch (...) {
        // Held back until asking_ is cleared and the waiters are woken; leaving at once would
        // block them for good.
        failure = std::current_exception();
    }
    lock.lock();
    asking_ = false;
    ++asks_;
    ask_failure_ = failure;
    asked_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return true;
}

}  // namespace wallpaper
