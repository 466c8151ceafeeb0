/*
 * Fetches pictures and text for tests of picture sources, over HTTP or from a local path, and
 * hands a picture out only when its leading bytes look like one. Both picture routes end in a
 * closed part file; the HTTP route writes chunks as they arrive and judges them afterwards. The
 * clock is independent of the fetcher: a fixed start plus an atomic offset, so one thread can read
 * it while another advances it.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_steps.h"
#include "platform/http_client.h"
#include "switcher/sources/picture_format.h"
#include "switcher/sources/picture_source.h"
#include "tests/support/temp_dir.h"

// What the switcher lends a source, done as the switcher does it: real
// downloads over loopback into part files in a folder of the test's own, and
// a clock the test moves.
namespace wallpaper::testing {

class TestFetcher : public PictureFetcher {
public:
    explicit TestFetcher(HttpLimits limits = {}) : limits_(std::move(limits)) {}

    PartFile download(const std::string& url) override {
        PartFile part = new_part();
        std::string head;
        const HttpResponse response =
            http_get(url, limits_, [&](const char* data, std::size_t size) {
                // The signature may be split over several chunks: with 3 bytes held, at most
                // picture_signature_size - 3 more are taken, and later chunks go only to the part
                // file.
                if (head.size() < picture_signature_size) {
                    head.append(data, std::min(size, picture_signature_size - head.size()));
                }
                part.write(data, size);
            });
        // Checked before the content, so that an error page is reported by its status and not as a
        // non-picture.
        check_status(url, response);
        if (!looks_like_picture(head)) throw NotAPictureError(url + " gave no picture");
        part.close();
        return part;
    }

    PartFile copy_file(const std::string& path) override {
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        if (!in) throw FileError("cannot open " + path);
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        if (!looks_like_picture(bytes.substr(0, picture_signature_size))) {
            throw NotAPictureError(path + " is no picture");
        }
        // Made only after the check, so a refused file uses up no part number.
        PartFile part = new_part();
        part.write(bytes.data(), bytes.size());
        part.close();
        return part;
    }

    std::string get_text(const std::string& url) override {
        std::string body;
        const HttpResponse response =
            http_get(url, limits_, [&](const char* data, std::size_t size) {
                // Comparing with the room left avoids overflow in a sum; body never exceeds the
                // limit, so the subtraction cannot wrap. A chunk that exactly fills the room is
                // accepted.
                if (size > max_answer_bytes - body.size()) throw SourceError("回答超过 1 MiB");
                body.append(data, size);
            });
        check_status(url, response);
        return body;
    }

    // The part files given out and not yet dropped.
    std::vector<std::string> parts() const {
        // Directory order is unspecified, so the names come unsorted.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    static void check_status(const std::string& url, const HttpResponse& response) {
        if (response.status < 200 || response.status > 299) {
            throw HttpStatusError(url + " answered " + std::to_string(response.status),
                                  response.status, response.retry_after);
        }
    }

    PartFile new_part() {
        // The atomic increment gives concurrent calls different names, starting at part-1.
        return PartFile((folder_.path() / ("part-" + std::to_string(++parts_))).string());
    }

    HttpLimits limits_;
    TempDir folder_;
    std::atomic<int> parts_{0};
};

// A steady clock that moves only when the test says.
class TestClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return start_ + std::chrono::nanoseconds(offset_.load());
    }
    void advance(std::chrono::nanoseconds step) { offset_ += step.count(); }
    std::function<std::chrono::steady_clock::time_point()> function() {
        // Captures this, so the clock must outlive the returned function.
        return [this] { return now(); };
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::chrono::nanoseconds::rep> offset_{0};
};

}  // namespace wallpaper::testing
