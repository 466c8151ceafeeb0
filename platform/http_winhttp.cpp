#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/unique_handle.h"
#include "platform/win_text.h"

namespace wallpaper {
namespace {

using Clock = std::chrono::steady_clock;

using InternetHandle = UniqueHandle<HINTERNET, &WinHttpCloseHandle>;

// Wine's winhttp.dll carries no message table, and its system table lacks
// the Winsock codes Wine reports for network failures. These are the common ones.
const char* known_network_error(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case 10060:  // WSAETIMEDOUT
            return "The operation timed out";
        case ERROR_WINHTTP_INVALID_URL:
            return "The URL is invalid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "The URL does not use a recognized protocol";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "The server name could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case 10061:  // WSAECONNREFUSED
            return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case 10054:  // WSAECONNRESET
            return "The connection with the server was reset or terminated";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "The redirection failed: too many redirects, or a change of protocol";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "The server's certificate is not valid";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "An error occurred in the secure channel";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "The server's certificate was issued by an untrusted authority";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "The server's certificate does not name this server";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "The server's certificate has expired or is not yet valid";
        default:
            return nullptr;
    }
}

// WinHTTP's own messages live in winhttp.dll, not in the system table.
std::string winhttp_error_text(DWORD code) {
    if (auto text = system_message(code, GetModuleHandleW(L"winhttp.dll"))) return *std::move(text);
    if (const char* text = known_network_error(code)) return text;
    return "unknown error " + std::to_string(code);
}

HttpFailure failure_kind(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case 11001:  // WSAHOST_NOT_FOUND, as Wine reports it
            return HttpFailure::name_not_found;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case 10061:  // WSAECONNREFUSED, as Wine reports it
            return HttpFailure::connection_refused;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
            return HttpFailure::certificate;
        default:
            return HttpFailure::other;
    }
}

class Fetch {
public:
    Fetch(const std::string& url, const HttpLimits& limits)
        : url_(url), limits_(limits), deadline_(Clock::now() + limits.total_timeout) {}

    HttpResponse run(const BodySink& sink);

private:
    [[noreturn]] void fail(const std::string& reason, HttpFailure kind = HttpFailure::other) const {
        throw HttpError("GET " + url_ + " failed: " + reason, kind);
    }
    [[noreturn]] void fail_call(const char* call, DWORD error) const {
        // Wine reports a receive timeout as WSAETIMEDOUT (10060).
        const bool timed_out = error == ERROR_WINHTTP_TIMEOUT || error == 10060;
        // A wait that the timeouts cut for the total limit ended at that limit:
        // the connect and send timeouts bound sending the request, the receive
        // ones every wait for the answer.
        const bool cut = std::strcmp(call, "WinHttpSendRequest") == 0 ? connect_cut_ : idle_cut_;
        if (timed_out && (cut || Clock::now() >= deadline_)) fail_total();
        fail(std::string(call) + ": " + winhttp_error_text(error) + " (error " +
                 std::to_string(error) + ")",
             timed_out ? HttpFailure::timed_out : failure_kind(error));
    }
    [[noreturn]] void fail_total() const {
        fail("no complete answer within the total time limit of " +
                 std::to_string(limits_.total_timeout.count()) + " ms",
             HttpFailure::timed_out);
    }

    // WinHTTP has no limit on the whole request, so each blocking call gets
    // at most what is left of it. 0 would mean "wait forever" to WinHTTP.
    // Setting the timeouts costs system calls on the socket, which per 8 KiB
    // read made up half of a large transfer's time under Wine; so they are set
    // again only when the ones in force could let a wait run past the
    // deadline. Once the full timeouts no longer fit before it (from the start
    // when the total limit is the shorter one, as for the "next" button), they
    // are cut to what is left less a step, and set again after that step: a
    // wait that starts within the step still ends by the deadline, and the
    // timeouts are set a few times a second instead of at every read.
    void bound_next_wait(HINTERNET request);
    std::optional<std::wstring> header(HINTERNET request, DWORD query) const;
    // The address of the final answer, after redirects; the one asked for
    // when WinHTTP does not say.
    std::string final_url(HINTERNET request) const;
    // Told of each redirect WinHTTP follows, with its new address.
    static void CALLBACK on_redirect(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                     DWORD);

    // The last absolute address a redirect named.
    std::wstring redirected_to_;

    const std::string& url_;
    const HttpLimits& limits_;
    const Clock::time_point deadline_;
    // When the timeouts in force may let a wait run past the deadline; none
    // set yet when it is the epoch.
    Clock::time_point renew_at_{};
    // Whether the connect and send timeouts, and the receive ones, in force
    // are shorter than the limits, cut so that no wait runs past the deadline.
    bool connect_cut_ = false;
    bool idle_cut_ = false;
};

int clamp_ms(std::chrono::milliseconds value) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(value.count(), 1, INT_MAX));
}

void Fetch::bound_next_wait(HINTERNET request) {
    using std::chrono::milliseconds;
    // How often at most the timeouts are set while they are cut to the deadline.
    constexpr milliseconds longest_step{50};
    const auto now = Clock::now();
    const auto left = std::chrono::floor<milliseconds>(deadline_ - now);
    if (left.count() <= 0) fail_total();
    if (renew_at_ != Clock::time_point{} && now < renew_at_) return;
    milliseconds connect = limits_.connect_timeout;
    milliseconds idle = limits_.idle_timeout;
    const milliseconds longest = std::max(connect, idle);
    if (longest <= left) {
        renew_at_ = deadline_ - longest;
    } else {
        const milliseconds step = std::min(longest_step, left / 4);
        const milliseconds cap = left - step;
        connect = std::min(connect, cap);
        idle = std::min(idle, cap);
        renew_at_ = now + step;
    }
    connect_cut_ = connect < limits_.connect_timeout;
    idle_cut_ = idle < limits_.idle_timeout;
    if (!WinHttpSetTimeouts(request, clamp_ms(connect), clamp_ms(connect), clamp_ms(idle),
                            clamp_ms(idle))) {
        fail_call("WinHttpSetTimeouts", GetLastError());
    }
    DWORD receive = static_cast<DWORD>(clamp_ms(idle));
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive,
                          sizeof receive)) {
        fail_call("WinHttpSetOption(RECEIVE_RESPONSE_TIMEOUT)", GetLastError());
    }
}

std::optional<std::wstring> Fetch::header(HINTERNET request, DWORD query) const {
    DWORD size = 0;
    if (WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                            &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::wstring();
    }
    const DWORD error = GetLastError();
    if (error == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::nullopt;
    if (error != ERROR_INSUFFICIENT_BUFFER) fail_call("WinHttpQueryHeaders", error);
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        fail_call("WinHttpQueryHeaders", GetLastError());
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

void CALLBACK Fetch::on_redirect(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_REDIRECT || !context || !info) return;
    const std::wstring location(static_cast<const wchar_t*>(info));
    const auto starts = [&](const wchar_t* scheme) {
        return _wcsnicmp(location.c_str(), scheme, std::wcslen(scheme)) == 0;
    };
    if (starts(L"http://") || starts(L"https://")) {
        reinterpret_cast<Fetch*>(context)->redirected_to_ = location;
    }
}

std::string Fetch::final_url(HINTERNET request) const {
    std::wstring value;
    DWORD size = 0;
    WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &size);
    if (size > 0) {
        value.resize(size / sizeof(wchar_t) + 1);
        size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        if (!WinHttpQueryOption(request, WINHTTP_OPTION_URL, value.data(), &size)) value.clear();
        value.resize(std::wcslen(value.c_str()));
    }
    // Wine 8 answers with the address asked for even after a redirect; the
    // redirect's own address is the final one then.
    try {
        if (!value.empty() && to_utf8(value) != url_) return to_utf8(value);
        if (!redirected_to_.empty()) return to_utf8(redirected_to_);
    } catch (const std::exception&) {
        // Not text: the address asked for.
    }
    return url_;
}

// Windows 7's WinHTTP offers only SSL 3 and TLS 1.0 unless asked for more,
// and servers that require TLS 1.2 refuse it. TLS 1.2 and 1.3 are asked for;
// a system that does not know 1.3 is asked for 1.2 alone; a system that
// refuses both (Windows 7 without its TLS 1.2 update) keeps its defaults.
void ask_for_modern_tls(HINTERNET session) {
    for (DWORD protocols :
         {DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3},
          DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}}) {
        if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                             sizeof protocols)) {
            return;
        }
    }
}

bool same_text(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

HttpResponse Fetch::run(const BodySink& sink) {
    std::wstring wide_url;
    try {
        wide_url = to_utf16(url_);
    } catch (const std::runtime_error&) {
        fail("the URL is not valid UTF-8");
    }

    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
        fail_call("WinHttpCrackUrl", GetLastError());
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        fail("only http and https URLs are fetched");
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra part holds the query and the fragment; the fragment stays here.
    const std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    object += extra.substr(0, extra.find(L'#'));
    if (object.empty()) object = L"/";

    const std::wstring agent = to_utf16(http_user_agent());
    InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        // AUTOMATIC_PROXY exists from Windows 8.1 on.
        session = InternetHandle(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session) fail_call("WinHttpOpen", GetLastError());
    ask_for_modern_tls(session.get());

    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) fail_call("WinHttpConnect", GetLastError());

    // Certificate checks stay as WinHTTP has them (on): no SECURITY_FLAG_IGNORE_*
    // is ever set here.
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) fail_call("WinHttpOpenRequest", GetLastError());
    // Only to learn where redirects lead; nothing is done in the callback.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
    if (WinHttpSetStatusCallback(request.get(), &Fetch::on_redirect, WINHTTP_CALLBACK_FLAG_REDIRECT,
                                 0) != WINHTTP_INVALID_STATUS_CALLBACK) {
        WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    }

    // No connection outlives the fetch: WinHTTP would otherwise keep it in a
    // pool of the process, with a thread of its own to close it later.
    DWORD features = WINHTTP_DISABLE_KEEP_ALIVE;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                          sizeof features)) {
        fail_call("WinHttpSetOption(DISABLE_FEATURE)", GetLastError());
    }

    // WinHTTP's default redirect policy stays: it refuses https -> http.
    if (limits_.max_redirects > 0) {
        DWORD max_redirects = static_cast<DWORD>(limits_.max_redirects);
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS,
                              &max_redirects, sizeof max_redirects)) {
            fail_call("WinHttpSetOption(MAX_HTTP_AUTOMATIC_REDIRECTS)", GetLastError());
        }
    } else {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                              sizeof policy)) {
            fail_call("WinHttpSetOption(REDIRECT_POLICY)", GetLastError());
        }
    }

    // Windows 8.1 and later decode gzip and deflate. Wine 8 refuses the option
    // (ERROR_WINHTTP_INVALID_OPTION); then no coding is offered, and a coded
    // answer is refused below instead of being saved coded.
    DWORD codings = WINHTTP_DECOMPRESSION_FLAG_ALL;
    const bool decoding =
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DECOMPRESSION, &codings, sizeof codings);

    bound_next_wait(request.get());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        fail_call("WinHttpSendRequest", GetLastError());
    }
    bound_next_wait(request.get());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        fail_call("WinHttpReceiveResponse", GetLastError());
    }
    if (Clock::now() >= deadline_) fail_total();

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
        fail_call("WinHttpQueryHeaders(STATUS_CODE)", GetLastError());
    }

    // A redirect WinHTTP did not follow either fails above with
    // ERROR_WINHTTP_REDIRECT_FAILED or comes back as the answer (always so
    // with max_redirects 0); as with curl, it is a failure either way.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        if (const auto location = header(request.get(), WINHTTP_QUERY_LOCATION)) {
            fail("the redirect to " + to_utf8(*location) + " was not followed (at most " +
                 std::to_string(std::max(limits_.max_redirects, 0L)) +
                 " redirects, http and https only, never from https to http)");
        }
    }

    const auto coding = header(request.get(), WINHTTP_QUERY_CONTENT_ENCODING);
    const bool coded = coding && !coding->empty() && !same_text(*coding, L"identity");
    if (coded && !(decoding && (same_text(*coding, L"gzip") || same_text(*coding, L"deflate")))) {
        fail("the answer is coded as \"" + to_utf8(*coding) + "\", which is not decoded here");
    }
    // Content-Length counts the coded body; it bounds the decoded size only
    // when there is no coding.
    std::optional<std::uint64_t> announced;
    if (!coded) {
        if (const auto length = header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
            announced = std::wcstoull(length->c_str(), nullptr, 10);
            if (*announced > limits_.max_body_bytes) {
                fail("the announced body is larger than the limit of " +
                     std::to_string(limits_.max_body_bytes) + " bytes");
            }
        }
    }

    std::vector<char> buffer(64 * 1024);
    std::uint64_t received = 0;
    for (;;) {
        // In synchronous mode QueryDataAvailable is the call that waits for the
        // network; the read that follows takes only what is already there.
        bound_next_wait(request.get());
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) {
            fail_call("WinHttpQueryDataAvailable", GetLastError());
        }
        if (available == 0) break;
        const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), wanted, &read)) {
            fail_call("WinHttpReadData", GetLastError());
        }
        if (read == 0) break;
        if (read > limits_.max_body_bytes - received) {
            fail("the body is larger than the limit of " + std::to_string(limits_.max_body_bytes) +
                 " bytes");
        }
        sink(buffer.data(), read);
        received += read;
    }
    // Wine's WinHTTP ends a body quietly when the server closes early; a body
    // shorter than announced is a broken transfer, not a complete answer.
    if (announced && received < *announced) {
        fail("the connection closed after " + std::to_string(received) + " of the " +
             std::to_string(*announced) + " bytes announced");
    }
    const auto retry_after = header(request.get(), WINHTTP_QUERY_RETRY_AFTER);
    return HttpResponse{static_cast<long>(status), received,
                        retry_after ? to_utf8(*retry_after) : std::string(),
                        final_url(request.get())};
}

// WinHTTP's synchronous calls cannot be cut short: under Wine a call that
// waits on a silent server goes on waiting when its request handle is closed
// from another thread, and a closed handle's value may name the next request
// at once. So a fetch its caller may cancel runs on a thread of its own, and
// the caller waits for it in short slices. Once cancelled it returns and
// leaves the transfer to end by its own limits; no byte of it reaches the
// caller's sink after that.
HttpResponse cancellable_get(const std::string& url, const HttpLimits& limits,
                             const BodySink& sink) {
    struct Shared {
        std::string url;
        HttpLimits limits;
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        bool left = false;  // the caller has returned
        std::optional<HttpResponse> response;
        std::exception_ptr failure;
    };
    auto shared = std::make_shared<Shared>();
    shared->url = url;
    shared->limits = limits;
    shared->limits.cancel = nullptr;  // the caller's flag may not outlive it
    const auto cancelled = [&url] {
        return HttpError("GET " + url + " failed: the transfer was cancelled");
    };
    std::thread([shared, caller_sink = &sink] {
        std::optional<HttpResponse> response;
        std::exception_ptr failure;
        try {
            response =
                Fetch(shared->url, shared->limits).run([&](const char* data, std::size_t size) {
                    std::lock_guard lock(shared->mutex);
                    if (shared->left) throw HttpError("the caller has left");
                    (*caller_sink)(data, size);
                });
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(shared->mutex);
        shared->response = std::move(response);
        shared->failure = failure;
        shared->done = true;
        shared->ended.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    while (!shared->done) {
        if (limits.cancel->load()) {
            shared->left = true;
            throw cancelled();
        }
        shared->ended.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (shared->failure) std::rethrow_exception(shared->failure);
    return *shared->response;
}

}  // namespace

const char* http_user_agent() {
    return "WallpaperSwitcher/" WALLPAPER_VERSION " (+" WALLPAPER_PROJECT_URL ")";
}

HttpResponse http_get(const std::string& url, const HttpLimits& limits, const BodySink& sink) {
    if (limits.cancel) {
        if (limits.cancel->load()) {
            throw HttpError("GET " + url + " failed: the transfer was cancelled");
        }
        return cancellable_get(url, limits, sink);
    }
    return Fetch(url, limits).run(sink);
}

}  // namespace wallpaper
