// The WinHTTP client under Wine honours its caller's cancel flag within about
// a second, also while the server sends nothing, long before its own limits;
// after it has returned, no byte reaches the caller's sink.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback server that takes one connection, reads the request, sends
// `answer` (possibly nothing), and then holds the connection without a word
// until it is destroyed.
class SilentServer {
public:
    // Port 0 lets the system pick a free port, and getsockname then reads it back for url(). The
    // thread starts last, once the listening socket and port_ are set.
    explicit SilentServer(std::string answer) : answer_(std::move(answer)) {
        WSADATA data;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        int size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const SOCKET connection = accept(listener_, nullptr, nullptr);
            if (connection == INVALID_SOCKET) return;
            std::string request;
            char buffer[1024];
            // The request may arrive in pieces, so they are gathered until the blank line that
            // ends the headers. A closed or failed connection ends the loop too, as with the
            // destructor's own connection, which sends nothing.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            if (!answer_.empty())
                send(connection, answer_.data(), static_cast<int>(answer_.size()), 0);
            while (!stop_) std::this_thread::sleep_for(20ms);
            // Closed only after stop_ is set: an earlier close would end the client's fetch by
            // itself, and the tests could not tell that from the cancel flag's work.
            closesocket(connection);
        });
    }
    // stop_ is set before the wake-up connection, so a thread that accepts it runs straight
    // through to its end. The join comes before the listener is closed and the members go, since
    // the thread uses both.
    ~SilentServer() {
        stop_ = true;
        // A connection of our own ends an accept still waiting.
        const SOCKET wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(port_));
        connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
        closesocket(wake);
        thread_.join();
        closesocket(listener_);
        WSACleanup();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/img.jpg"; }

private:
    std::string answer_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    // Written by the test's thread and polled by the server's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// http_get blocks this thread, so a second one sets the flag after 1.5 s, when the fetch is
// already waiting on the silent server.
TEST(WineHttpCancel, ACancelledFetchEndsWithinASecondWhileTheServerIsSilent) {
    struct Case {
        const char* what;
        std::string answer;
    };
    const Case cases[] = {
        {"no answer at all", ""},
        {"the headers and part of the body, then nothing",
         "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 100000\r\n\r\n" +
             std::string(1000, 'x')},
    };
    for (const Case& c : cases) {
        SilentServer server(c.answer);
        // Limits far beyond the wait: only the flag can end it in time.
        HttpLimits limits{.connect_timeout = 20s, .idle_timeout = 20s, .total_timeout = 60s};
        std::atomic<bool> cancel{false};
        limits.cancel = &cancel;
        std::atomic<bool> returned{false};
        std::atomic<std::size_t> after_return{0};
        std::size_t received = 0;
        // Needs no atomic: the canceller writes it before setting the flag, and it is read only
        // after the join.
        Clock::time_point set_at;
        std::thread canceller([&] {
            std::this_thread::sleep_for(1500ms);
            set_at = Clock::now();
            cancel = true;
        });
        bool failed = false;
        try {
            http_get(server.url(), limits, [&](const char*, std::size_t size) {
                if (returned) ++after_return;
                received += size;
            });
        } catch (const HttpError&) {
            failed = true;
        }
        // Taken before the join, which may itself wait. A fetch that failed by itself at 0.2 s
        // would give an end earlier than set_at at 1.5 s, and the check below would catch it.
        const Clock::time_point ended = Clock::now();
        returned = true;
        canceller.join();
        EXPECT_TRUE(failed) << c.what << ": a cancelled fetch returned as if complete";
        EXPECT_GE(ended, set_at) << c.what << ": ended before the flag was set";
        EXPECT_LT(ended - set_at, 1s)
            << c.what << ": " << std::chrono::duration<double>(ended - set_at).count()
            << " s after the flag was set";
        // The sink gets the body alone: 1000 of the 100000 bytes promised, without the headers.
        // This also shows that the fetch was in the middle of the body when it was cancelled.
        if (!c.answer.empty()) {
            EXPECT_EQ(received, 1000u) << c.what;
        }
        // Gives a late delivery time to show itself while the variables the sink refers to still
        // exist.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(after_return, 0u) << c.what << ": bytes reached the sink after the return";
    }
}

// Whether or not the fetch gets as far as connecting, the server's destructor can end its thread,
// by the connection it makes itself.
TEST(WineHttpCancel, AFlagSetBeforehandFetchesNothing) {
    SilentServer server("");
    std::atomic<bool> cancel{true};
    HttpLimits limits{.connect_timeout = 20s, .idle_timeout = 20s, .total_timeout = 60s};
    limits.cancel = &cancel;
    const auto started = Clock::now();
    EXPECT_THROW(http_get(server.url(), limits, [](const char*, std::size_t) {}), HttpError);
    EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
}  // namespace wallpaper
