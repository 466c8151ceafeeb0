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

    void log_request(const std::string& path);
    std::vector<std::string> request_log() const;
    void clear_log();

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
