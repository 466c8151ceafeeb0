#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/public_services.h"

// A loopback HTTP/HTTPS server that answers the picture endpoints with small
// generated pictures and, on request, misbehaves in the ways a real picture
// service or network can.
namespace wallpaper::testing {

// How the server answers the next requests on a picture path.
enum class Fault {
    none,            // 200 with a fresh picture (BMP), different on every call
    not_found_html,  // 404 with an HTML page
    server_error,    // 500 with a short text body
    empty_ok,        // 200 with an empty body
    html_ok,         // 200 with an HTML page
    redirect_3,      // 3 redirect hops, then the picture
    redirect_11,     // 11 redirect hops, then the picture
    redirect_loop,   // redirects back to itself for ever
    redirect_file,   // redirect to a file: URL
    gzip,            // the picture sent with Content-Encoding: gzip
    stall,           // headers never sent; the connection is held open
    cut_short,       // Content-Length promises more than is sent, then close
    reset,           // half the body, then a TCP reset
    oversize,        // a valid picture header followed by oversize_bytes bytes
    too_many,        // 429, with the Retry-After set by set_retry_after if any
    unavailable,     // 503, likewise
};

const char* fault_name(Fault fault);
Fault fault_from_name(const std::string& name);  // throws std::invalid_argument

// Certificates made at run time: a CA that the tests trust, and what it signs.
struct TestPki {
    std::string ca_cert_pem;         // the trusted test CA
    std::string localhost_cert_pem;  // CN/SAN localhost, signed by the CA
    std::string localhost_key_pem;
    std::string other_host_cert_pem;  // SAN other-host.invalid, signed by the CA
    std::string other_host_key_pem;
    std::string untrusted_cert_pem;  // SAN localhost, signed by a CA nobody trusts
    std::string untrusted_key_pem;
};
// Makes a fresh set (RSA 2048, valid from yesterday for 30 days).
TestPki make_test_pki();
// One set for the whole test program, made on first use, with the CA's
// certificate in a PEM file for HttpLimits::extra_ca_file; kept until the
// program ends.
struct SharedTestPki {
    TestPki pki;
    std::string ca_file;
};
const SharedTestPki& shared_test_pki();
// The CA certificate in DER form (for the Windows root store).
std::string pem_to_der(const std::string& cert_pem);
void write_file(const std::string& path, const std::string& bytes);

struct ServerOptions {
    bool https = false;
    std::string cert_pem{};  // with https
    std::string key_pem{};
    std::string bind_address = "127.0.0.1";
    int port = 0;           // 0: any free port
    int picture_width = 8;  // size of the generated BMP pictures
    int picture_height = 8;
    std::size_t oversize_bytes = 2u << 20;
    // Serve one picture, made at start, on every good answer: benchmarks of
    // large pictures then time the transfer, not the making.
    bool same_picture = false;
};

class PictureServer {
public:
    explicit PictureServer(ServerOptions options);
    ~PictureServer();  // stops the listener and every connection
    PictureServer(const PictureServer&) = delete;
    PictureServer& operator=(const PictureServer&) = delete;

    int port() const;
    std::string host() const;  // "localhost:<port>"

    void set_fault(Fault fault);
    // The Retry-After sent with 429 and 503 (faults too_many, unavailable);
    // empty: none.
    void set_retry_after(std::string value);

    // The stand-ins for Bing and Wallhaven (public_services.h).
    void set_api_fault(ApiFault fault);
    void set_bing_days(int count, int newest = 100);
    void set_wallhaven_results(int count);
    // Every API request, in order of arrival.
    std::vector<ApiRequest> api_log() const;
    // The User-Agent of the last request (control requests aside).
    std::string last_user_agent() const;

    // The bytes of the last picture sent with status 200 (before any coding).
    std::string last_picture() const;
    std::size_t pictures_served() const;
    // Every request's path, in order of arrival (redirect hops included).
    std::vector<std::string> request_log() const;
    // Every request's target (path and query) as sent.
    std::vector<std::string> target_log() const;
    void clear_log();  // all three logs

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wallpaper::testing
