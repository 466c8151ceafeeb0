/*
 * Paces the requests to a public service and falls back on cached pictures. take() first looks at
 * the host's shared wait and at this category's last try; if neither holds it back, take_new()
 * gets an offer from the derived class and serves it from the cache or by download. A failure is
 * recorded for the host in waits_ and for the category in last_failure_, then a cached picture
 * stands in if there is one. mutex_ guards the members that change between calls and is released
 * during network and disk work.
 */
#include "switcher/sources/public_source.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "switcher/sources/picture_fetcher.h"
#include "switcher/sources/public_answer.h"
#include "switcher/sources/retry_after.h"

namespace wallpaper {
namespace {

std::string wait_text(std::chrono::seconds wait) {
    using namespace std::chrono;
    // Minutes and hours are rounded up so the user is not told to come back too early: 119 s stays
    // "119 秒", 150 s becomes "3 分钟". Zero or less shows as 1 second.
    if (wait < 2min) return std::to_string(std::max<seconds::rep>(wait.count(), 1)) + " 秒";
    if (wait < 2h) return std::to_string(ceil<minutes>(wait).count()) + " 分钟";
    return std::to_string(ceil<hours>(wait).count()) + " 小时";
}

bool asks_to_wait(const HttpStatusError& error) {
    return error.status() == 429 || error.status() == 503;
}

}  // namespace

PublicSource::PublicSource(SourceKind kind, const Category& category, const CategorySource& source,
                           const SourceContext& context)
    : context_(context),
      base_([&] {
          std::string base = source.base.empty() ? std::string(public_base(kind)) : source.base;
          while (base.ends_with('/')) base.pop_back();
          return base;
      }()),
      host_(host_of(base_)),
      caption_(source_kind_caption(kind)),
      turns_(PictureCache(context.cache_folder, category.key)),
      waits_(service_waits(context.cache_folder, context.now())) {}

Picture PublicSource::take(PictureFetcher& fetcher, bool want_new) {
    const TimePoint now = context_.now();
    const std::optional<ServiceWait> wait = waits_->wait_for(host_, now);
    std::exception_ptr earlier;
    bool recent = false;
    {
        std::lock_guard lock(mutex_);
        recent = last_try_ && now - *last_try_ < new_picture_spacing;
        earlier = last_failure_;
    }
    // want_new lifts only the category's own spacing; a wait on the host holds for the
    // next-picture button too.
    if (wait || (recent && !want_new)) {
        const std::exception_ptr why = wait ? wait_failure(*wait, now) : earlier;
        if (auto cached = turns_.take(fetcher, why)) return std::move(*cached);
        if (why) std::rethrow_exception(why);
        // Within the minute with nothing cached (a cache folder that cannot
        // be written): the picture on the desktop stays until it is up.
        throw SourceError(caption_ + "每分钟最多给一张新图片，这个类别还没有存下的图片可以先用");
    }
    {
        std::lock_guard lock(mutex_);
        // Stamped before the network work, so a failed try counts towards the spacing and a second
        // thread arriving meanwhile sees it.
        last_try_ = now;
    }
    try {
        Picture picture = take_new(fetcher);
        std::lock_guard lock(mutex_);
        last_failure_ = nullptr;
        return picture;
    } catch (const FetchQuit&) {
        throw;
    } catch (const std::exception& error) {
        std::exception_ptr failure = std::current_exception();
        const auto* status = dynamic_cast<const HttpStatusError*>(&error);
        if (status && asks_to_wait(*status)) {
            // The clock is read again because the transfer took time. Waits run on this steady
            // clock, while a Retry-After date needs the system clock.
            const TimePoint answered = context_.now();
            // A short, zero or past Retry-After is no reason to ask sooner
            // than any other time.
            const auto asked = retry_wait(status->retry_after(), std::chrono::system_clock::now());
            // A Retry-After of 0 gives 60 seconds here, one of 120 stays 120.
            waits_->wait(host_, answered,
                         std::max<std::chrono::seconds>(asked, new_picture_spacing),
                         status->status());
            if (const auto kept = waits_->wait_for(host_, answered)) {
                failure = wait_failure(*kept, answered);
            }
        } else {
            // Whatever failed, no category asks this host again within the
            // minute: failures never make the program ask more often.
            waits_->failed(host_, context_.now(), new_picture_spacing, failure);
        }
        {
            std::lock_guard lock(mutex_);
            last_failure_ = failure;
        }
        // The failure goes along with the cached picture; it reaches the caller as an exception
        // only when the cache has nothing to give.
        if (auto cached = turns_.take(fetcher, failure)) return std::move(*cached);
        std::rethrow_exception(failure);
    }
}

std::optional<Picture> PublicSource::take_without_download(PictureFetcher& fetcher,
                                                           bool /*want_new*/,
                                                           std::exception_ptr why) {
    return turns_.take(fetcher, why);
}

Picture PublicSource::take_new(PictureFetcher& fetcher) {
    PictureOffer offer = next_offer(fetcher);
    offer.origin.address = offer.url;
    // Downloaded once: a picture whose address is in the cache comes from there.
    if (const auto kept = cache().find(offer.url)) {
        try {
            PartFile part = fetcher.copy_file(kept->path);
            turns_.given(kept->name);
            return Picture{std::move(part), std::move(offer.origin)};
        } catch (const NotAPictureError&) {
            // A cached file that is no longer a picture is dropped, and the download below takes
            // its place.
            cache().remove(kept->name);
        } catch (const FileError&) {
            // Gone meanwhile: downloaded again.
        }
    }
    PartFile part = fetcher.download(offer.url);
    std::string name;
    try {
        // Must run before offer.origin is moved into the result below.
        name = cache().add(part.path(), offer.url, offer.origin);
    } catch (const std::exception&) {
        // The cache only spares the service; the picture is given all the same.
    }
    turns_.given(name);
    return Picture{std::move(part), std::move(offer.origin)};
}

std::exception_ptr PublicSource::wait_failure(const ServiceWait& wait, TimePoint now) const {
    // A wait left by another kind of failure carries that failure, which is passed on as it was;
    // the text below is for 429 and 503.
    if (wait.failure) return wait.failure;
    const auto left = std::chrono::ceil<std::chrono::seconds>(wait.until - now);
    return std::make_exception_ptr(ServiceWaitError(
        caption_ + (wait.status == 429 ? "说请求太频繁" : "暂时不能提供图片") + "（HTTP " +
        std::to_string(wait.status) + "），要等 " + wait_text(left) + "后才能再向它要图片"));
}

std::string PublicSource::ask_text(PictureFetcher& fetcher, const std::string& url) const {
    try {
        return fetcher.get_text(url);
    } catch (const SourceError& error) {
        throw SourceError(caption_ + "的回答无法使用：" + error.what());
    }
}

// The caller must hold `lock`, and holds it again on return or throw. `ask` runs unlocked, so it
// has to lock mutex() itself to touch shared state. After false the caller should look at its list
// again, since other threads may have used it.
bool PublicSource::ask_alone(std::unique_lock<std::mutex>& lock, const std::function<void()>& ask) {
    if (asking_) {
        const std::uint64_t seen = asks_;
        // Comparing the count, not asking_, rides out spurious wake-ups and still ends the wait if
        // a further ask has already begun.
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
