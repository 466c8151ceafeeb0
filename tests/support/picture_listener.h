#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/picture_server.h"

// The parts of the picture server that the program shares between its HTTP and
// HTTPS listeners; PictureServer is one listener with a state of its own.
namespace wallpaper::testing {

// The fault in force, the request log and the pictures handed out.
class PictureState {
public:
    void set_fault(Fault fault);
    Fault fault() const;

    void log_request(const std::string& path, const std::string& target,
                     const std::string& user_agent);
    std::vector<std::string> request_log() const;
    std::vector<std::string> target_log() const;
    std::string last_user_agent() const;
    void clear_log();

    void set_retry_after(std::string value);
    std::string retry_after() const;

    // The stand-ins for the public services.
    void set_api(const PublicApiSettings& settings);
    PublicApiSettings api() const;
    void log_api(ApiRequest request);
    std::vector<ApiRequest> api_log() const;
    // A seed for a search that names none: six letters or digits, new each time.
    std::string next_seed();

    // A number never handed out before, so no two pictures are alike.
    std::uint32_t next_serial() { return ++serial_; }

    // A picture about to be sent whole; cancelled if its last byte fails.
    struct Delivery {
        std::uint64_t id = 0;
        std::shared_ptr<const std::string> previous;
    };
    Delivery begin_delivery(std::shared_ptr<const std::string> picture);
    void cancel_delivery(const Delivery& delivery);

    std::string last_picture() const;
    std::size_t pictures_served() const;

private:
    mutable std::mutex mutex_;
    Fault fault_ = Fault::none;
    std::vector<std::string> log_;
    std::vector<std::string> target_log_;
    std::string last_user_agent_;
    std::string retry_after_;
    PublicApiSettings api_;
    std::vector<ApiRequest> api_log_;
    std::uint32_t seeds_ = 0;
    std::shared_ptr<const std::string> last_picture_;
    std::size_t pictures_served_ = 0;
    std::uint64_t last_delivery_ = 0;
    std::atomic<std::uint32_t> serial_{0};
};

// One listening socket (HTTP or HTTPS) with its own thread. The destructor
// stops it, ending stalled requests.
class PictureListener {
public:
    PictureListener(const ServerOptions& options, std::shared_ptr<PictureState> state);
    ~PictureListener();
    PictureListener(const PictureListener&) = delete;
    PictureListener& operator=(const PictureListener&) = delete;

    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wallpaper::testing
