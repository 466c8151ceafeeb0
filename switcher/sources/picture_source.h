#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/file_steps.h"
#include "platform/system_info.h"
#include "switcher/settings/categories.h"
#include "switcher/settings/source_settings.h"

// The sources other than the picture service: where a category's next picture
// comes from, and what the switcher lends them to get it.
namespace wallpaper {

// The endpoint answered, but not with a picture (error status, empty body,
// bytes that are no picture format the desktop shows).
class NotAPictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An answer with an error status; `retry_after` is the server's Retry-After
// header as sent (empty when none).
class HttpStatusError : public NotAPictureError {
public:
    HttpStatusError(const std::string& what, long status, std::string retry_after)
        : NotAPictureError(what), status_(status), retry_after_(std::move(retry_after)) {}
    long status() const noexcept { return status_; }
    const std::string& retry_after() const noexcept { return retry_after_; }

private:
    long status_;
    std::string retry_after_;
};

// A source could not give a picture (a bad answer, an empty folder, a
// service that asked us to wait); what() says why, in Chinese, for the user.
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A service asked to be left alone for a while (429 or 503), and is.
class ServiceWaitError : public SourceError {
public:
    using SourceError::SourceError;
};

// Where the picture on the desktop came from, for the user to look up.
struct PictureOrigin {
    std::string caption;       // Bing's copyright line, Wallhaven's page, the file's name
    std::string link;          // the page about the picture, or the file's path
    bool is_file = false;      // `link` is a file on this computer
    std::string address = {};  // the picture's own web address, when a source knows it
    bool operator==(const PictureOrigin&) const = default;
};

// A checked picture in a part file beside the image file, ready to replace it.
struct Picture {
    PartFile part;
    PictureOrigin origin;
    // Set when the picture is one downloaded earlier, given because a new one
    // could not be had: why not (what the source threw).
    std::exception_ptr stands_in_for{};
};

// What the switcher lends a source for one picture. Each call honours the
// switcher's limits and its quitting (a transfer ends at its next piece).
class PictureFetcher {
public:
    virtual ~PictureFetcher() = default;
    // Downloads `url` into a part file and checks it is a picture. Throws
    // HttpError, HttpStatusError for an error status, NotAPictureError.
    virtual PartFile download(const std::string& url) = 0;
    // Copies the file at `path` into a part file and checks it is a picture.
    // Throws FileError, NotAPictureError.
    virtual PartFile copy_file(const std::string& path) = 0;
    // An API's answer: the body of `url`, at most max_answer_bytes. Throws
    // HttpError, HttpStatusError for an error status, SourceError when the
    // body is larger.
    virtual std::string get_text(const std::string& url) = 0;
    // The address the last download's answer came from, after redirects;
    // empty when it is not known.
    virtual std::string last_final_url() const { return {}; }
};

inline constexpr std::size_t max_answer_bytes = 1u << 20;

// What every source is made with.
struct SourceContext {
    // The user's cache folder for pictures of public sources (UTF-8).
    std::string cache_folder;
    // The primary screen's size, asked when a source needs it.
    std::function<ScreenSize()> screen_size = [] { return ScreenSize{}; };
    // Told, in Chinese, of something a source skipped and went on without
    // (a bad entry of a list); the program writes it to its error output.
    std::function<void(const std::string& line)> note = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    // The clock, replaced by tests.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

class PictureSource {
public:
    virtual ~PictureSource() = default;
    // The next picture. `want_new`: the first picture of the category or the
    // user's "next picture": a public source then asks for a new one; otherwise
    // it may take one it has already given. May be called from two threads at
    // once (the cycle and the next-picture button); network and disk work is
    // done without holding a lock. Throws SourceError or the fetcher's errors.
    virtual Picture take(PictureFetcher& fetcher, bool want_new) = 0;
    // The next picture while nothing may be downloaded (a metered
    // connection): one this source downloaded earlier, with stands_in_for
    // set to `why`; nothing when it has none. A source that never downloads
    // takes as take() does.
    virtual std::optional<Picture> take_without_download(PictureFetcher& fetcher, bool want_new,
                                                         std::exception_ptr /*why*/) {
        return take(fetcher, want_new);
    }
};

// Each kind's source (switcher/sources/bing_source.cpp, wallhaven_source.cpp,
// folder_source.cpp).
std::unique_ptr<PictureSource> make_bing_source(const Category& category,
                                                const CategorySource& source,
                                                const SourceContext& context);
std::unique_ptr<PictureSource> make_wallhaven_source(const Category& category,
                                                     const CategorySource& source,
                                                     const SourceContext& context);
std::unique_ptr<PictureSource> make_folder_source(const Category& category,
                                                  const CategorySource& source,
                                                  const SourceContext& context);

// The source of `category` as `source` sets it; nullptr for the picture
// service, which the switcher fetches itself from its table.
std::unique_ptr<PictureSource> make_picture_source(const Category& category,
                                                   const CategorySource& source,
                                                   const SourceContext& context);

}  // namespace wallpaper
