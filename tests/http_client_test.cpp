// What every request says about the program, and what the answer says about
// waiting, over real loopback HTTP and HTTPS.
#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "support/picture_server.h"
#include "support/test_support.h"

namespace wallpaper {
namespace {

using testing::Fault;

// The bool parameter is the scheme, true for HTTPS, so each test body runs once per scheme.
// GoogleTest builds a new fixture for every test, so a fault or Retry-After set on one test's
// server does not carry over to the next.
class HttpClient : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const testing::TestPki pki = testing::make_test_pki();
        // The client is handed the test PKI's CA as a file through limits_, written before any
        // get(), so that the server's localhost certificate can be verified under HTTPS.
        limits_.extra_ca_file = (pki_dir_.path() / "ca.pem").string();
        testing::write_file(limits_.extra_ca_file, pki.ca_cert_pem);
        server_ = std::make_unique<testing::PictureServer>(
            testing::ServerOptions{.https = GetParam(),
                                   .cert_pem = pki.localhost_cert_pem,
                                   .key_pem = pki.localhost_key_pem});
    }

    // The sink drops the body, since the tests look only at the status, the final address and
    // Retry-After.
    HttpResponse get(const std::string& path) {
        const std::string scheme = GetParam() ? "https://" : "http://";
        return http_get(scheme + server_->host() + path, limits_, [](const char*, std::size_t) {});
    }

    // Members are destroyed in reverse order, so the server goes before the folder that holds the
    // CA file.
    testing::TempDir pki_dir_;
    HttpLimits limits_;
    std::unique_ptr<testing::PictureServer> server_;
};

TEST_P(HttpClient, EveryRequestNamesTheProgramItsVersionAndPage) {
    EXPECT_EQ(get("/1920/1080/").status, 200);
    EXPECT_EQ(server_->last_user_agent(), http_user_agent());
    EXPECT_EQ(std::string(http_user_agent()), "WallpaperSwitcher/" WALLPAPER_VERSION
                                              " (+https://github.com/vemrak/wallpaper-switcher)");
    // Redirect hops carry it too.
    server_->set_fault(Fault::redirect_3);
    EXPECT_EQ(get("/1920/1080/").status, 200);
    // One request from the first get(), then four for the redirected one, the address asked for
    // plus three hops: 1 + 4 = 5.
    EXPECT_EQ(server_->request_log().size(), 5u);
    EXPECT_EQ(server_->last_user_agent(), http_user_agent());
}

// The address that gave the answer: the last hop's, or the one asked for.
TEST_P(HttpClient, TheFinalAddressIsReported) {
    const std::string scheme = GetParam() ? "https://" : "http://";
    EXPECT_EQ(get("/1920/1080/").final_url, scheme + server_->host() + "/1920/1080/");
    server_->set_fault(Fault::redirect_3);
    EXPECT_EQ(get("/1920/1080/").final_url, scheme + server_->host() + "/hop/3/1920/1080/");
}

TEST_P(HttpClient, RetryAfterOfTheAnswerIsReported) {
    server_->set_fault(Fault::too_many);
    server_->set_retry_after("120");
    HttpResponse response = get("/1920/1080/");
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.retry_after, "120");

    server_->set_fault(Fault::unavailable);
    // The date form of the header comes back as the same text, not turned into seconds.
    server_->set_retry_after("Wed, 21 Oct 2026 07:28:00 GMT");
    response = get("/1920/1080/");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.retry_after, "Wed, 21 Oct 2026 07:28:00 GMT");

    // The fault set above still holds, so the status stays 503 and only the header changes.
    server_->set_retry_after("");
    response = get("/1920/1080/");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.retry_after, "");

    server_->set_fault(Fault::none);
    EXPECT_EQ(get("/1920/1080/").retry_after, "");
}

// Bool() yields false and true; the lambda makes the test names end in http or https instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

}  // namespace
}  // namespace wallpaper
