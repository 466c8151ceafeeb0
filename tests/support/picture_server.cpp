#include "tests/support/picture_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/support/picture_listener.h"
#include "tests/support/test_picture.h"

namespace wallpaper::testing {

namespace {

constexpr std::array<std::pair<Fault, const char*>, 16> kFaultNames{{
    {Fault::none, "none"},
    {Fault::not_found_html, "not_found_html"},
    {Fault::server_error, "server_error"},
    {Fault::empty_ok, "empty_ok"},
    {Fault::html_ok, "html_ok"},
    {Fault::redirect_3, "redirect_3"},
    {Fault::redirect_11, "redirect_11"},
    {Fault::redirect_loop, "redirect_loop"},
    {Fault::redirect_file, "redirect_file"},
    {Fault::gzip, "gzip"},
    {Fault::stall, "stall"},
    {Fault::cut_short, "cut_short"},
    {Fault::reset, "reset"},
    {Fault::oversize, "oversize"},
    {Fault::too_many, "too_many"},
    {Fault::unavailable, "unavailable"},
}};

// The five picture endpoints, as paths on this server.
constexpr std::string_view kPicturePaths[] = {
    "/api/yingshi/img.php",   // host A
    "/1920/1080/",            // host B
    "/api/nvsheng/img.php",   // host A
    "/api/fengjing/img.php",  // host A
    "/img/acg.php",           // host C, over https
};

constexpr std::string_view kControlPrefix = "/_control/";
constexpr std::string_view kHopPrefix = "/hop/";

bool is_control(const std::string& path) { return path.starts_with(kControlPrefix); }

// A request for a picture: the endpoint's path and, on a redirect chain, the
// number of the hop (0 for the endpoint itself). Hops look like
// /hop/<n>/<endpoint path without its leading slash>.
struct PictureRequest {
    std::string picture_path;
    int hop = 0;
};

std::optional<PictureRequest> parse_picture_request(const std::string& path) {
    auto is_picture = [](std::string_view p) {
        return std::ranges::find(kPicturePaths, p) != std::end(kPicturePaths) ||
               is_public_picture_path(std::string(p));
    };
    if (is_picture(path)) return PictureRequest{path, 0};
    if (!path.starts_with(kHopPrefix)) return std::nullopt;
    auto slash = path.find('/', kHopPrefix.size());
    if (slash == std::string::npos || slash == kHopPrefix.size() || slash - kHopPrefix.size() > 3) {
        return std::nullopt;
    }
    int hop = 0;
    for (auto i = kHopPrefix.size(); i < slash; ++i) {
        if (path[i] < '0' || path[i] > '9') return std::nullopt;
        hop = hop * 10 + (path[i] - '0');
    }
    std::string picture_path = path.substr(slash);
    if (hop == 0 || !is_picture(picture_path)) return std::nullopt;
    return PictureRequest{std::move(picture_path), hop};
}

std::string gzip(const std::string& data) {
    // httplib is built with zlib and exports its gzip coder; using it keeps
    // zlib out of this target's link line.
    httplib::detail::gzip_compressor compressor;
    std::string out;
    bool ok = compressor.compress(data.data(), data.size(), true, [&](const char* p, size_t n) {
        out.append(p, n);
        return true;
    });
    if (!ok) throw std::runtime_error("gzip compression failed");
    return out;
}

std::string html_page(const std::string& title) {
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
           "</h1><p>This is not a picture.</p></body></html>\n";
}

std::optional<std::pair<std::string, int>> endpoint(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
        return std::pair{std::string(text), static_cast<int>(ntohs(in.sin_port))};
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
        return std::pair{std::string(text), static_cast<int>(ntohs(in6.sin6_port))};
    }
    return std::nullopt;
}

// The socket of the connection a request came on. httplib 0.11.4 hands
// handlers no socket: with TLS the SSL object knows it; in the clear, look for
// the descriptor whose two ends are the request's. That connection stays open
// while its handler runs, so the descriptor cannot change under us.
int connection_socket(const httplib::Request& req) {
    if (req.ssl) return SSL_get_fd(req.ssl);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        if (endpoint(local) == std::pair{req.local_addr, req.local_port} &&
            endpoint(peer) == std::pair{req.remote_addr, req.remote_port}) {
            return fd;
        }
    }
    return -1;
}

// Waits (at most a second) until the peer has acknowledged every byte
// written, so an abort cannot throw away data that is still queued.
void wait_until_acknowledged(int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int unacknowledged = 0;
    while (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ends a TCP connection with a reset and no FIN, leaving the descriptor to
// httplib, which closes it later: connecting a TCP socket to AF_UNSPEC makes
// Linux drop the connection with an RST at once. The zero linger keeps that
// close abortive should the disconnect be refused.
void abort_connection(int fd) {
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    connect(fd, &unspecified, sizeof unspecified);
}

bool peer_has_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memory_bio(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) throw std::runtime_error("BIO_new_mem_buf failed");
    return bio;
}

std::unique_ptr<httplib::Server> make_https_server(const ServerOptions& options) {
    X509Ptr cert(PEM_read_bio_X509(memory_bio(options.cert_pem).get(), nullptr, nullptr, nullptr),
                 &X509_free);
    KeyPtr key(
        PEM_read_bio_PrivateKey(memory_bio(options.key_pem).get(), nullptr, nullptr, nullptr),
        &EVP_PKEY_free);
    if (!cert || !key) {
        throw std::invalid_argument("picture server: cannot read the certificate or key PEM");
    }
    // SSLServer takes its own references; ours are released on return.
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!server->is_valid()) {
        throw std::runtime_error(
            "picture server: the certificate and key do not make a TLS context");
    }
    return server;
}

}  // namespace

const char* fault_name(Fault fault) {
    for (const auto& [value, name] : kFaultNames) {
        if (value == fault) return name;
    }
    return "unknown";
}

Fault fault_from_name(const std::string& name) {
    for (const auto& [value, known] : kFaultNames) {
        if (name == known) return value;
    }
    throw std::invalid_argument("unknown fault name: " + name);
}

// ---- PictureState ----

void PictureState::set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

Fault PictureState::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

void PictureState::log_request(const std::string& path, const std::string& target,
                               const std::string& user_agent) {
    std::lock_guard lock(mutex_);
    log_.push_back(path);
    target_log_.push_back(target);
    last_user_agent_ = user_agent;
}

std::vector<std::string> PictureState::request_log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> PictureState::target_log() const {
    std::lock_guard lock(mutex_);
    return target_log_;
}

std::string PictureState::last_user_agent() const {
    std::lock_guard lock(mutex_);
    return last_user_agent_;
}

void PictureState::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
    target_log_.clear();
    api_log_.clear();
}

void PictureState::set_retry_after(std::string value) {
    std::lock_guard lock(mutex_);
    retry_after_ = std::move(value);
}

std::string PictureState::retry_after() const {
    std::lock_guard lock(mutex_);
    return retry_after_;
}

void PictureState::set_api(const PublicApiSettings& settings) {
    std::lock_guard lock(mutex_);
    api_ = settings;
}

PublicApiSettings PictureState::api() const {
    std::lock_guard lock(mutex_);
    return api_;
}

void PictureState::log_api(ApiRequest request) {
    std::lock_guard lock(mutex_);
    api_log_.push_back(std::move(request));
}

std::vector<ApiRequest> PictureState::api_log() const {
    std::lock_guard lock(mutex_);
    return api_log_;
}

std::string PictureState::next_seed() {
    std::lock_guard lock(mutex_);
    char seed[8];
    std::snprintf(seed, sizeof seed, "s%05u", ++seeds_ % 100000);
    return seed;
}

PictureState::Delivery PictureState::begin_delivery(std::shared_ptr<const std::string> picture) {
    std::lock_guard lock(mutex_);
    Delivery delivery{++last_delivery_, std::move(last_picture_)};
    last_picture_ = std::move(picture);
    ++pictures_served_;
    return delivery;
}

void PictureState::cancel_delivery(const Delivery& delivery) {
    std::lock_guard lock(mutex_);
    --pictures_served_;
    // A later picture that did go out stays the last one.
    if (last_delivery_ == delivery.id) last_picture_ = delivery.previous;
}

std::string PictureState::last_picture() const {
    std::lock_guard lock(mutex_);
    return last_picture_ ? *last_picture_ : std::string();
}

std::size_t PictureState::pictures_served() const {
    std::lock_guard lock(mutex_);
    return pictures_served_;
}

// ---- PictureListener ----

struct PictureListener::Impl {
    Impl(const ServerOptions& options, std::shared_ptr<PictureState> state);
    ~Impl();

    void handle(const httplib::Request& req, httplib::Response& res);
    void handle_control(const httplib::Request& req, httplib::Response& res);
    void answer_api(const httplib::Request& req, httplib::Response& res);
    void refuse_with_wait(int status, httplib::Response& res);
    void serve_picture(const httplib::Request& req, const std::string& picture_path, bool gzipped,
                       httplib::Response& res);
    void serve_broken_picture(const httplib::Request& req, const std::string& picture_path,
                              Fault fault, httplib::Response& res);
    void serve_oversize(const httplib::Request& req, httplib::Response& res);
    void stall(const httplib::Request& req);
    int track(const httplib::Request& req);
    void untrack(int fd);
    httplib::ContentProviderResourceReleaser untracker(int fd);
    bool deliver(const std::string& body, std::size_t offset, httplib::DataSink& sink,
                 std::shared_ptr<const std::string> picture);
    std::string url(const std::string& path) const;
    bool stopping() const;

    ServerOptions options;
    std::shared_ptr<PictureState> state;
    std::unique_ptr<httplib::Server> server;
    int port = 0;
    std::thread thread;
    std::atomic<bool> listen_returned{false};

    mutable std::mutex stop_mutex;
    std::condition_variable stop_signal;
    bool stop_requested = false;
    // Connections busy with a response, cut at the stop: a send blocked on a
    // client that stopped reading would hold it up for seconds.
    std::set<int> busy_connections;
    std::shared_ptr<const std::string> same_picture;  // with options.same_picture
};

PictureListener::Impl::Impl(const ServerOptions& opts, std::shared_ptr<PictureState> shared)
    : options(opts), state(std::move(shared)) {
    if (options.picture_width < 1 || options.picture_height < 1 || options.picture_width > 16384 ||
        options.picture_height > 16384) {
        throw std::invalid_argument("picture server: picture size out of range");
    }
    if (options.https && (options.cert_pem.empty() || options.key_pem.empty())) {
        throw std::invalid_argument("picture server: https needs a certificate and a key");
    }
    server = options.https ? make_https_server(options) : std::make_unique<httplib::Server>();
    if (options.same_picture) {
        same_picture = std::make_shared<const std::string>(
            make_bmp(options.picture_width, options.picture_height, 0, 0));
    }

    // httplib's default sets SO_REUSEPORT, which would let a second server
    // share a fixed port; SO_REUSEADDR only skips sockets in TIME_WAIT.
    server->set_socket_options([](int fd) {
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_tcp_nodelay(true);
    // One request per connection: no idle keep-alive connection can hold up
    // the stop, and every picture needs a fresh connection, as the tests want.
    server->set_keep_alive_max_count(1);
    // Bounds on what a silent or non-reading client can hold up at shutdown.
    // The keep-alive wait is also how long a fresh connection may take to
    // send its request: on a busy machine a Wine client can connect and send
    // more than a second apart, and a connection dropped then unanswered
    // reads to the program as a failed fetch ("连接失败"), not as the fault
    // a test set.
    // The read limit also bounds the TLS handshake: under a sanitizer at a
    // load of 15 a handshake once took over 2 s, the server dropped the
    // connection, and a fetch meant to succeed failed.
    server->set_keep_alive_timeout(5);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(2, 0);

    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (!is_control(req.path)) {
            state->log_request(req.path, req.target, req.get_header_value("User-Agent"));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });

    port = options.port == 0
               ? server->bind_to_any_port(options.bind_address)
               : (server->bind_to_port(options.bind_address, options.port) ? options.port : -1);
    if (port <= 0) {
        throw std::runtime_error("picture server: cannot listen on " + options.bind_address + ":" +
                                 std::to_string(options.port));
    }

    thread = std::thread([this] {
        // Writes to clients that have gone must fail with EPIPE, not kill the
        // process; httplib's worker threads inherit this mask.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server->listen_after_bind();
        listen_returned = true;
    });
    // httplib's stop() does nothing before the loop runs; wait for it so the
    // destructor can always stop it.
    while (!server->is_running() && !listen_returned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PictureListener::Impl::~Impl() {
    {
        std::lock_guard lock(stop_mutex);
        stop_requested = true;
        for (int fd : busy_connections) shutdown(fd, SHUT_RDWR);
    }
    stop_signal.notify_all();
    server->stop();
    thread.join();
}

// The descriptor stays registered until httplib is done with the response,
// which is before it closes the connection.
int PictureListener::Impl::track(const httplib::Request& req) {
    int fd = connection_socket(req);
    if (fd < 0) throw std::runtime_error("picture server: connection socket not found");
    std::lock_guard lock(stop_mutex);
    if (stop_requested) shutdown(fd, SHUT_RDWR);
    busy_connections.insert(fd);
    return fd;
}

void PictureListener::Impl::untrack(int fd) {
    std::lock_guard lock(stop_mutex);
    busy_connections.erase(fd);
}

httplib::ContentProviderResourceReleaser PictureListener::Impl::untracker(int fd) {
    return [this, fd](bool) { untrack(fd); };
}

bool PictureListener::Impl::stopping() const {
    std::lock_guard lock(stop_mutex);
    return stop_requested;
}

std::string PictureListener::Impl::url(const std::string& path) const {
    return std::string(options.https ? "https" : "http") + "://localhost:" + std::to_string(port) +
           path;
}

void PictureListener::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    if (is_control(req.path)) {
        handle_control(req, res);
        return;
    }
    if (is_api_path(req.path)) {
        answer_api(req, res);
        return;
    }
    auto request = parse_picture_request(req.path);
    if (!request) {
        res.status = 404;
        res.set_content("no such picture\n", "text/plain");
        return;
    }
    Fault fault = state->fault();
    switch (fault) {
        case Fault::none:
            serve_picture(req, request->picture_path, false, res);
            return;
        case Fault::gzip:
            serve_picture(req, request->picture_path, true, res);
            return;
        case Fault::not_found_html:
            res.status = 404;
            res.set_content(html_page("404 Not Found"), "text/html; charset=utf-8");
            return;
        case Fault::server_error:
            res.status = 500;
            res.set_content("internal server error\n", "text/plain");
            return;
        case Fault::empty_ok:
            res.status = 200;
            res.set_header("Content-Type", "image/bmp");  // httplib adds Content-Length: 0
            return;
        case Fault::html_ok:
            res.status = 200;
            res.set_content(html_page("Welcome"), "text/html; charset=utf-8");
            return;
        case Fault::redirect_3:
        case Fault::redirect_11: {
            int hops = fault == Fault::redirect_3 ? 3 : 11;
            if (request->hop >= hops) {
                serve_picture(req, request->picture_path, false, res);
            } else {
                res.set_redirect(url(std::string(kHopPrefix) + std::to_string(request->hop + 1) +
                                     request->picture_path),
                                 302);
            }
            return;
        }
        case Fault::redirect_loop:
            res.set_redirect(url(req.target.empty() ? req.path : req.target), 302);
            return;
        case Fault::redirect_file:
            res.set_redirect("file:///etc/passwd", 302);
            return;
        case Fault::stall:
            stall(req);
            return;
        case Fault::cut_short:
        case Fault::reset:
            serve_broken_picture(req, request->picture_path, fault, res);
            return;
        case Fault::oversize:
            serve_oversize(req, res);
            return;
        case Fault::too_many:
            refuse_with_wait(429, res);
            return;
        case Fault::unavailable:
            refuse_with_wait(503, res);
            return;
    }
}

void PictureListener::Impl::refuse_with_wait(int status, httplib::Response& res) {
    res.status = status;
    if (const std::string wait = state->retry_after(); !wait.empty()) {
        res.set_header("Retry-After", wait);
    }
    res.set_content(status == 429 ? "too many requests\n" : "service unavailable\n", "text/plain");
}

void PictureListener::Impl::answer_api(const httplib::Request& req, httplib::Response& res) {
    ApiRequest request{req.path, req.params, req.target};
    state->log_api(request);
    const PublicApiSettings settings = state->api();
    const bool names_seed = request.params.count("seed") != 0;
    const ApiAnswer answer = public_api_answer(settings, request, url(""),
                                               names_seed ? std::string() : state->next_seed());
    if (answer.status == 429 || answer.status == 503) {
        refuse_with_wait(answer.status, res);
        return;
    }
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
}

void PictureListener::Impl::handle_control(const httplib::Request& req, httplib::Response& res) {
    std::string_view command = std::string_view(req.path).substr(kControlPrefix.size());
    if (command == "fault") {
        try {
            state->set_fault(fault_from_name(req.get_param_value("name")));
            res.set_content("ok\n", "text/plain");
        } catch (const std::invalid_argument& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    } else if (command == "log") {
        std::string text;
        for (const auto& path : state->request_log()) text += path + "\n";
        res.set_content(text, "text/plain");
    } else if (command == "last") {
        res.set_content(state->last_picture(), "application/octet-stream");
    } else if (command == "targets") {
        std::string text;
        for (const auto& target : state->target_log()) text += target + "\n";
        res.set_content(text, "text/plain");
    } else if (command == "agent") {
        res.set_content(state->last_user_agent(), "text/plain");
    } else if (command == "retry_after") {
        state->set_retry_after(req.get_param_value("value"));
        res.set_content("ok\n", "text/plain");
    } else if (command == "api_fault") {
        try {
            PublicApiSettings settings = state->api();
            settings.fault = api_fault_from_name(req.get_param_value("name"));
            state->set_api(settings);
            res.set_content("ok\n", "text/plain");
        } catch (const std::invalid_argument& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    } else if (command == "bing_days" || command == "wallhaven_results") {
        PublicApiSettings settings = state->api();
        try {
            const int count = std::stoi(req.get_param_value("count"));
            if (command == "bing_days") {
                settings.bing_days = count;
                if (req.has_param("newest")) {
                    settings.bing_newest = std::stoi(req.get_param_value("newest"));
                }
            } else {
                settings.wallhaven_results = count;
            }
        } catch (const std::exception&) {
            res.status = 400;
            res.set_content("count needs a number\n", "text/plain");
            return;
        }
        state->set_api(settings);
        res.set_content("ok\n", "text/plain");
    } else if (command == "api_log") {
        std::string text;
        for (const auto& request : state->api_log()) text += request.target + "\n";
        res.set_content(text, "text/plain");
    } else if (command == "clear") {
        state->clear_log();
        res.set_content("ok\n", "text/plain");
    } else {
        res.status = 404;
        res.set_content("no such control\n", "text/plain");
    }
}

// Records the picture before its last byte goes out: a client that has the
// whole body then always finds it in last_picture(). If that byte cannot be
// sent, the record is taken back.
bool PictureListener::Impl::deliver(const std::string& body, std::size_t offset,
                                    httplib::DataSink& sink,
                                    std::shared_ptr<const std::string> picture) {
    std::string_view rest = std::string_view(body).substr(offset);
    if (rest.empty()) return true;
    if (rest.size() > 1 && !sink.write(rest.data(), rest.size() - 1)) return false;
    auto delivery = state->begin_delivery(std::move(picture));
    if (!sink.write(rest.data() + rest.size() - 1, 1)) {
        state->cancel_delivery(delivery);
        return false;
    }
    return true;
}

void PictureListener::Impl::serve_picture(const httplib::Request& req,
                                          const std::string& picture_path, bool gzipped,
                                          httplib::Response& res) {
    auto picture = same_picture ? same_picture
                                : std::make_shared<const std::string>(
                                      make_bmp(options.picture_width, options.picture_height,
                                               fnv1a(picture_path), state->next_serial()));
    auto body = gzipped ? std::make_shared<const std::string>(gzip(*picture)) : picture;
    res.status = 200;
    if (gzipped) res.set_header("Content-Encoding", "gzip");
    res.set_content_provider(
        body->size(), "image/bmp",
        [this, body, picture](size_t offset, size_t, httplib::DataSink& sink) {
            return deliver(*body, offset, sink, picture);
        },
        untracker(track(req)));
}

void PictureListener::Impl::serve_broken_picture(const httplib::Request& req,
                                                 const std::string& picture_path, Fault fault,
                                                 httplib::Response& res) {
    auto picture = std::make_shared<const std::string>(make_bmp(
        options.picture_width, options.picture_height, fnv1a(picture_path), state->next_serial()));
    int fd = track(req);
    bool reset = fault == Fault::reset;
    res.status = 200;
    // The full length is promised; the provider sends half and gives up,
    // which makes httplib close the connection (or it is reset here first).
    res.set_content_provider(
        picture->size(), "image/bmp",
        [picture, fd, reset](size_t, size_t, httplib::DataSink& sink) {
            if (sink.write(picture->data(), picture->size() / 2) && reset) {
                wait_until_acknowledged(fd);
                abort_connection(fd);
            }
            return false;
        },
        untracker(fd));
}

void PictureListener::Impl::serve_oversize(const httplib::Request& req, httplib::Response& res) {
    // A header announcing a picture as large as what follows, then filler,
    // chunked so that only counting the bytes shows the size.
    auto row_size = bmp_row_size(options.picture_width);
    auto rows = std::clamp<std::size_t>((options.oversize_bytes + row_size - 1) / row_size, 1,
                                        std::size_t{1} << 30);
    auto header = std::make_shared<const std::string>(
        bmp_header(options.picture_width, static_cast<int>(rows)));
    auto filler = std::make_shared<const std::string>(64 * 1024, '\x5a');
    std::size_t total = header->size() + options.oversize_bytes;
    res.status = 200;
    res.set_chunked_content_provider(
        "image/bmp",
        [this, header, filler, total](size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
                sink.done();
                return true;
            }
            if (stopping()) return false;
            if (offset < header->size()) {
                return sink.write(header->data() + offset, header->size() - offset);
            }
            return sink.write(filler->data(), std::min(filler->size(), total - offset));
        },
        untracker(track(req)));
}

// Holds the request without an answer until the client gives up or the
// listener stops, then drops the connection.
void PictureListener::Impl::stall(const httplib::Request& req) {
    int fd = track(req);
    {
        std::unique_lock lock(stop_mutex);
        while (!stop_requested) {
            if (stop_signal.wait_for(lock, std::chrono::milliseconds(50),
                                     [this] { return stop_requested; })) {
                break;
            }
            // Without this a client that timed out would keep a worker
            // thread until the stop, and httplib has only a few.
            if (peer_has_closed(fd)) break;
        }
    }
    abort_connection(fd);
    untrack(fd);
}

PictureListener::PictureListener(const ServerOptions& options, std::shared_ptr<PictureState> state)
    : impl_(std::make_unique<Impl>(options, std::move(state))) {}

PictureListener::~PictureListener() = default;

int PictureListener::port() const { return impl_->port; }

// ---- PictureServer ----

struct PictureServer::Impl {
    explicit Impl(const ServerOptions& options) : listener(options, state) {}

    std::shared_ptr<PictureState> state = std::make_shared<PictureState>();
    PictureListener listener;
};

PictureServer::PictureServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PictureServer::~PictureServer() = default;

int PictureServer::port() const { return impl_->listener.port(); }

std::string PictureServer::host() const { return "localhost:" + std::to_string(port()); }

void PictureServer::set_fault(Fault fault) { impl_->state->set_fault(fault); }

std::string PictureServer::last_picture() const { return impl_->state->last_picture(); }

std::size_t PictureServer::pictures_served() const { return impl_->state->pictures_served(); }

std::vector<std::string> PictureServer::request_log() const { return impl_->state->request_log(); }

std::vector<std::string> PictureServer::target_log() const { return impl_->state->target_log(); }

void PictureServer::set_retry_after(std::string value) {
    impl_->state->set_retry_after(std::move(value));
}

void PictureServer::set_api_fault(ApiFault fault) {
    PublicApiSettings settings = impl_->state->api();
    settings.fault = fault;
    impl_->state->set_api(settings);
}

void PictureServer::set_bing_days(int count, int newest) {
    PublicApiSettings settings = impl_->state->api();
    settings.bing_days = count;
    settings.bing_newest = newest;
    impl_->state->set_api(settings);
}

void PictureServer::set_wallhaven_results(int count) {
    PublicApiSettings settings = impl_->state->api();
    settings.wallhaven_results = count;
    impl_->state->set_api(settings);
}

std::vector<ApiRequest> PictureServer::api_log() const { return impl_->state->api_log(); }

std::string PictureServer::last_user_agent() const { return impl_->state->last_user_agent(); }

void PictureServer::clear_log() { impl_->state->clear_log(); }

}  // namespace wallpaper::testing
