#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "platform/http_client.h"

namespace wallpaper {
namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

void ensure_curl_global() {
    // A function-local static: initialised once, thread-safe, before any
    // thread of ours creates a handle.
    static const CurlGlobal global;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* curl = nullptr;
    std::chrono::milliseconds idle_timeout{};
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_received = 0;
    const BodySink* sink = nullptr;
    std::uint64_t max_body_bytes = 0;
    std::uint64_t received = 0;
    bool length_checked = false;
    std::string failure;  // why a callback stopped the transfer
    bool idle = false;    // stopped for want of bytes
    std::exception_ptr sink_error;
    std::string extra_ca_file;
    const std::atomic<bool>* cancel = nullptr;
};

// Content-Length counts the coded body; it bounds the decoded size only when
// the response carries no content coding.
bool announced_too_large(Transfer& t) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return false;
    }
    curl_header* coding = nullptr;
    if (curl_easy_header(t.curl, "Content-Encoding", 0, CURLH_HEADER, -1, &coding) == CURLHE_OK &&
        !curl_strequal(coding->value, "identity")) {
        return false;
    }
    return static_cast<std::uint64_t>(length) > t.max_body_bytes;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!t.length_checked) {
        // Only the final response's body reaches here: curl drops the bodies
        // of the redirects it follows.
        t.length_checked = true;
        if (announced_too_large(t)) {
            t.failure = "the announced body is larger than the limit of " +
                        std::to_string(t.max_body_bytes) + " bytes";
            return 0;
        }
    }
    if (bytes > t.max_body_bytes - t.received) {
        t.failure =
            "the body is larger than the limit of " + std::to_string(t.max_body_bytes) + " bytes";
        return 0;
    }
    try {
        (*t.sink)(data, bytes);
    } catch (...) {
        t.sink_error = std::current_exception();
        return 0;
    }
    t.received += bytes;
    return bytes;
}

std::size_t note_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = Clock::now();
    return size * count;
}

// curl's low-speed check averages over a window of about five seconds, so
// after some bytes it fires seconds late. This callback, run at least once a
// second, ends a transfer that has received nothing for the idle time, or
// that its caller has cancelled.
int check_idle(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.cancel && t.cancel->load()) {
        t.failure = "the transfer was cancelled";
        return 1;
    }
    const auto now = Clock::now();
    curl_off_t connected = 0;  // the connect timeout covers the time before
    curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &connected);
    if (connected == 0 || received != t.last_received) {
        t.last_received = received;
        t.last_activity = now;
    }
    if (now - t.last_activity < t.idle_timeout) return 0;
    t.idle = true;
    t.failure = "nothing received for " + std::to_string(t.idle_timeout.count()) + " ms";
    return 1;
}

// Runs after curl has loaded its default CA bundle into the context's store,
// so the extra file adds to the system's roots instead of replacing them.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr ||
        X509_STORE_load_locations(store, t.extra_ca_file.c_str(), nullptr) != 1) {
        t.failure = "cannot load the CA certificates in \"" + t.extra_ca_file + "\"";
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

long clamp_ms(std::chrono::milliseconds value) {
    // 0 means "no limit" to curl; a bound stays a bound.
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(value.count(), 1));
}

template <typename T>
void set(CURL* curl, CURLoption option, T value, const std::string& url) {
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) {
        throw HttpError("GET " + url +
                        " failed: cannot set up the request: " + curl_easy_strerror(code));
    }
}

HttpFailure failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpFailure::name_not_found;
        case CURLE_COULDNT_CONNECT:
            return HttpFailure::connection_refused;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::timed_out;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return HttpFailure::certificate;
        default:
            return HttpFailure::other;
    }
}

// curl's own sockets are inherited by every program started meanwhile; these
// are closed on exec from the start.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The final answer's Retry-After, as sent; empty when it has none.
std::string retry_after(CURL* curl) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
        return {};
    }
    return header->value;
}

}  // namespace

const char* http_user_agent() {
    return "WallpaperSwitcher/" WALLPAPER_VERSION " (+" WALLPAPER_PROJECT_URL ")";
}

HttpResponse http_get(const std::string& url, const HttpLimits& limits, const BodySink& sink) {
    ensure_curl_global();
    EasyHandle handle(curl_easy_init());
    if (!handle) throw HttpError("GET " + url + " failed: cannot create a curl handle");
    CURL* curl = handle.get();

    Transfer t;
    t.curl = curl;
    t.sink = &sink;
    t.max_body_bytes = limits.max_body_bytes;
    t.extra_ca_file = limits.extra_ca_file;
    t.cancel = limits.cancel;
    t.idle_timeout = std::chrono::milliseconds(clamp_ms(limits.idle_timeout));
    char error_text[CURL_ERROR_SIZE] = {};

    set(curl, CURLOPT_ERRORBUFFER, error_text, url);
    set(curl, CURLOPT_URL, url.c_str(), url);
    set(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket, url);
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https", url);
    set(curl, CURLOPT_USERAGENT, http_user_agent(), url);
    set(curl, CURLOPT_FOLLOWLOCATION, 1L, url);
    set(curl, CURLOPT_MAXREDIRS, std::max(limits.max_redirects, 0L), url);
    // A redirect never leaves https: what was asked over https stays there.
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https", url);
    // An empty list offers every coding this libcurl can decode, and it decodes.
    set(curl, CURLOPT_ACCEPT_ENCODING, "", url);
    // Threads: no SIGALRM for name-resolution timeouts.
    set(curl, CURLOPT_NOSIGNAL, 1L, url);
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(limits.connect_timeout), url);
    set(curl, CURLOPT_TIMEOUT_MS, clamp_ms(limits.total_timeout), url);
    // Idle: under 1 byte/s for the idle time, in whole seconds. check_idle
    // enforces it closely; this stays as curl's own bound behind it.
    set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L, url);
    set(curl, CURLOPT_LOW_SPEED_TIME, (clamp_ms(limits.idle_timeout) + 999) / 1000, url);
    set(curl, CURLOPT_HEADERFUNCTION, &note_header, url);
    set(curl, CURLOPT_HEADERDATA, static_cast<void*>(&t), url);
    set(curl, CURLOPT_XFERINFOFUNCTION, &check_idle, url);
    set(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&t), url);
    set(curl, CURLOPT_NOPROGRESS, 0L, url);
    // curl's 16 KiB default receive buffer means a write callback and a file
    // write per 16 KiB; at 512 KiB (the most libcurl 7.88 takes) a 20 MB
    // picture costs about half the CPU time and is no slower than curl's tool.
    set(curl, CURLOPT_BUFFERSIZE, 512L * 1024, url);
    set(curl, CURLOPT_WRITEFUNCTION, &write_body, url);
    set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&t), url);
    // Certificate and host name checks stay at curl's defaults (on): nothing
    // here turns them off, and the extra CA file only adds trust.
    if (!limits.extra_ca_file.empty()) {
        set(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca, url);
        set(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t), url);
#if LIBCURL_VERSION_NUM >= 0x075700
        // No cached store: add_extra_ca changes the store it is given.
        set(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L, url);
#endif
    }

    const CURLcode code = curl_easy_perform(curl);
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    if (code != CURLE_OK) {
        std::string reason = !t.failure.empty()   ? t.failure
                             : error_text[0] != 0 ? std::string(error_text)
                                                  : std::string(curl_easy_strerror(code));
        throw HttpError("GET " + url + " failed: " + reason,
                        t.idle ? HttpFailure::timed_out : failure_kind(code));
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* final_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
    return HttpResponse{status, t.received, retry_after(curl), final_url ? final_url : url};
}

}  // namespace wallpaper
