#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace wallpaper {

// Bounds on one fetch. The defaults are the program's; tests shorten them.
struct HttpLimits {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds idle_timeout{30'000};  // longest time without a byte
    std::chrono::milliseconds total_timeout{120'000};
    std::uint64_t max_body_bytes = 64ull << 20;  // after content decoding
    long max_redirects = 10;
    // Extra trusted root certificates (PEM file) on top of the system's store.
    // Empty in the program; the native tests point it at their own test CA.
    // The Windows client ignores it: there the CA goes into the system store.
    std::string extra_ca_file{};
    // Once this reads true, the transfer ends within about a second, also
    // while no byte arrives. Null: nothing but the limits ends it.
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    long status = 0;               // final status after redirects
    std::uint64_t body_bytes = 0;  // decoded bytes handed to the sink
    std::string retry_after;       // the final answer's Retry-After header, as sent
    std::string final_url = {};    // the address that gave the final answer, after redirects
};

// What kind of transport failure it was, for telling the user in plain words.
enum class HttpFailure { other, name_not_found, connection_refused, timed_out, certificate };

// A transport failure: the request could not be completed (no connection,
// name not resolved, certificate refused, time limit, size limit, ...).
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& what, HttpFailure kind = HttpFailure::other)
        : std::runtime_error(what), kind_(kind) {}
    HttpFailure kind() const noexcept { return kind_; }

private:
    HttpFailure kind_;
};

// Receives the decoded body piece by piece. May throw; the exception ends the
// transfer and propagates out of http_get unchanged.
using BodySink = std::function<void(const char* data, std::size_t size)>;

// "WallpaperSwitcher/<version> (+<the project's page>)": sent with every
// request, as public services ask of a program.
const char* http_user_agent();

// GET on `url`: redirects followed (at most limits.max_redirects, http and
// https only), server certificates verified, content codings removed. The body
// is streamed to `sink`; nothing is held whole in memory. Throws HttpError on
// any transport failure; the HTTP status is returned, not judged.
HttpResponse http_get(const std::string& url, const HttpLimits& limits, const BodySink& sink);

}  // namespace wallpaper
