#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/file_steps.h"
#include "platform/http_client.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {

// A fetch ended because the switcher is quitting.
class FetchQuit : public std::runtime_error {
public:
    FetchQuit() : std::runtime_error("the switching has ended") {}
};

// What the switcher lends a source (and the settings dialog's check): each
// picture goes into a part file of its own, `part_path(0)` for the first of
// this fetcher, `part_path(1)` for the next, and so on, so a source may hold
// one picture while it fetches another. Every transfer honours `limits` and
// ends with FetchQuit at its next piece once `quitting` is set.
class PartFileFetcher final : public PictureFetcher {
public:
    PartFileFetcher(std::function<std::string(unsigned serial)> part_path, HttpLimits limits,
                    const std::atomic<bool>& quitting);

    PartFile download(const std::string& url) override;
    // A file larger than limits.max_body_bytes is refused as no picture; one
    // that takes longer than limits.total_timeout to read fails with FileError.
    PartFile copy_file(const std::string& path) override;
    std::string get_text(const std::string& url) override;
    std::string last_final_url() const override { return final_url_; }

private:
    void check_quitting() const;

    std::function<std::string(unsigned)> part_path_;
    HttpLimits limits_;
    const std::atomic<bool>& quitting_;
    unsigned serial_ = 0;
    std::string final_url_;
};

}  // namespace wallpaper
