/*
 * Runs the switcher's fetches against test picture servers and checks what reaches the image file
 * and the wallpaper callback. The parameterised cases share four servers and one set of
 * certificates, while each has its own folder and recorder. A case sets a fault on its server,
 * plants an old picture at the switcher's path, fetches, then compares the file, the recorded
 * calls and the folder. The other tests use a plain HTTP server of their own, or none, for the
 * requested paths and the time limits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::read_file;

// Which server answers the fetch: plain HTTP (category 1), or HTTPS (the
// start-up category 5) with a certificate that verifies, one from an unknown
// CA, or one for another host name.
enum class Peer { http, https, https_untrusted, https_other_host };

// One row of the table. The name also becomes the test's suffix, so it must be unique and use only
// letters, digits and underscores.
struct FetchCase {
    const char* name;
    Peer peer;
    Fault fault;
    bool succeeds;
};

// The redirect rows lie on both sides of the fixture's limit of 10: three hops must end in a
// picture, eleven must fail.
const FetchCase fetch_cases[] = {
    {"picture_over_http", Peer::http, Fault::none, true},
    {"picture_over_https", Peer::https, Fault::none, true},
    {"not_found_page", Peer::http, Fault::not_found_html, false},
    {"server_error", Peer::http, Fault::server_error, false},
    {"empty_body", Peer::http, Fault::empty_ok, false},
    {"html_with_200", Peer::http, Fault::html_ok, false},
    {"three_redirects", Peer::http, Fault::redirect_3, true},
    {"three_redirects_over_https", Peer::https, Fault::redirect_3, true},
    {"eleven_redirects", Peer::http, Fault::redirect_11, false},
    {"redirect_loop", Peer::http, Fault::redirect_loop, false},
    {"redirect_to_file_url", Peer::http, Fault::redirect_file, false},
    {"gzip_coded_picture", Peer::http, Fault::gzip, true},
    {"stall", Peer::http, Fault::stall, false},
    {"body_cut_short", Peer::http, Fault::cut_short, false},
    {"reset_mid_body", Peer::http, Fault::reset, false},
    {"body_over_size_cap", Peer::http, Fault::oversize, false},
    {"untrusted_certificate", Peer::https_untrusted, Fault::none, false},
    {"certificate_for_other_host", Peer::https_other_host, Fault::none, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of the struct's raw bytes.
void PrintTo(const FetchCase& c, std::ostream* out) { *out << c.name; }

const std::string previous_picture = "BM previous picture, still whole";

class Fetch : public ::testing::TestWithParam<FetchCase> {
protected:
    // Runs once before the first case. The certificates come first because the three HTTPS servers
    // are built from them, and the CA goes to a file because the fetch limits take a path, not the
    // PEM text.
    static void SetUpTestSuite() {
        pki_dir_ = new testing::TempDir;
        const testing::TestPki pki = testing::make_test_pki();
        ca_file_ = (pki_dir_->path() / "ca.pem").string();
        testing::write_file(ca_file_, pki.ca_cert_pem);
        http_ = new testing::PictureServer({});
        https_ = new testing::PictureServer(
            {.https = true, .cert_pem = pki.localhost_cert_pem, .key_pem = pki.localhost_key_pem});
        untrusted_ = new testing::PictureServer(
            {.https = true, .cert_pem = pki.untrusted_cert_pem, .key_pem = pki.untrusted_key_pem});
        other_host_ = new testing::PictureServer({.https = true,
                                                  .cert_pem = pki.other_host_cert_pem,
                                                  .key_pem = pki.other_host_key_pem});
    }
    static void TearDownTestSuite() {
        delete other_host_;
        delete untrusted_;
        delete https_;
        delete http_;
        delete pki_dir_;
    }

    static testing::PictureServer& server_for(Peer peer) {
        switch (peer) {
            case Peer::http:
                return *http_;
            case Peer::https:
                return *https_;
            case Peer::https_untrusted:
                return *untrusted_;
            case Peer::https_other_host:
                return *other_host_;
        }
        throw std::logic_error("unknown peer");
    }

    // Short limits where a fetch is to fail (a stalled peer fails fast); a
    // fetch that is to succeed gets limits a busy machine does not reach.
    SwitcherSettings settings(Peer peer, bool succeeds) {
        // The table needs an HTTPS host even for a plain HTTP case, which gets the good HTTPS
        // server's. The other cases put the server under test there.
        testing::PictureServer& https = peer == Peer::http ? *https_ : server_for(peer);
        // A stalled peer that should fail is given up after 1 s idle, inside the 4 s total. The
        // body cap is 1u << 20, or 1048576 bytes. The suite's CA is passed in every case, so the
        // two bad certificates have to be refused even with it in force.
        return {.url_list = make_category_table(http_->host(), http_->host(), https.host()),
                .path = folder_.str(),
                .set_wallpaper = recorder_.callback(),
                .limits = {.connect_timeout = succeeds ? 30s : 2s,
                           .idle_timeout = succeeds ? 30s : 1s,
                           .total_timeout = succeeds ? 60s : 4s,
                           .max_body_bytes = 1u << 20,
                           .max_redirects = 10,
                           .extra_ca_file = ca_file_}};
    }

    // GoogleTest builds a new fixture for each case, so the folder and the list of calls start
    // empty.
    testing::TempDir folder_;
    testing::WallpaperRecorder recorder_;

    static inline testing::TempDir* pki_dir_ = nullptr;
    static inline std::string ca_file_;
    static inline testing::PictureServer* http_ = nullptr;
    static inline testing::PictureServer* https_ = nullptr;
    static inline testing::PictureServer* untrusted_ = nullptr;
    static inline testing::PictureServer* other_host_ = nullptr;
};

TEST_P(Fetch, ReplacesThePictureOnlyWithACompletePicture) {
    const FetchCase& c = GetParam();
    testing::PictureServer& server = server_for(c.peer);
    server.set_fault(c.fault);
    WallpaperSwitcher switcher(settings(c.peer, c.succeeds));
    // A new switcher starts in category 5, the HTTPS one; one step on wraps round to category 1.
    if (c.peer == Peer::http) switcher.change_type();  // category 1 on host A

    const fs::path image = switcher.filepath();
    testing::write_file(image.string(), previous_picture);
    // The server is shared between cases, so its count may already be above zero and only the
    // difference tells.
    const std::size_t served_before = server.pictures_served();

    if (c.succeeds) {
        ASSERT_NO_THROW(switcher.change_next());
        EXPECT_EQ(server.pictures_served(), served_before + 1);
        const std::string picture = server.last_picture();
        EXPECT_EQ(read_file(image), picture);
        const auto calls = recorder_.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].path, switcher.filepath());
        EXPECT_EQ(calls[0].bytes, picture);
    } else {
        // The faults fail in different ways, so the type of exception is left open; what counts is
        // that the old bytes are still there and no wallpaper was set.
        EXPECT_ANY_THROW(switcher.change_next());
        EXPECT_EQ(read_file(image), previous_picture);
        EXPECT_TRUE(recorder_.calls().empty());
    }
    // No partial download is left beside the image file.
    EXPECT_EQ(testing::folder_entries(folder_.path()), std::vector<std::string>{"img.jpg"});
    // The server outlives this case, so the fault is taken off again.
    server.set_fault(Fault::none);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fetch, ::testing::ValuesIn(fetch_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FetchRequest, AsksTheExactEndpointOfTheCategoryInForce) {
    testing::TempDir folder;
    testing::WallpaperRecorder recorder;
    testing::PictureServer server({});
    WallpaperSwitcher switcher(
        {.url_list = make_category_table(server.host(), server.host(), server.host()),
         .path = folder.str(),
         .set_wallpaper = recorder.callback()});
    const char* paths[] = {"/api/yingshi/img.php", "/1920/1080/", "/api/nvsheng/img.php",
                           "/api/fengjing/img.php"};
    // The type changes before each fetch, so the start-up category is passed by and the paths come
    // in the order of categories 1 to 4.
    for (const char* path : paths) {
        switcher.change_type();
        switcher.change_next();
        ASSERT_FALSE(server.request_log().empty());
        EXPECT_EQ(server.request_log().back(), path);
    }
    EXPECT_EQ(server.request_log().size(), 4u);
    EXPECT_EQ(recorder.calls().size(), 4u);
}

TEST(FetchRequest, TotalTimeLimitEndsASlowFetch) {
    testing::TempDir folder;
    testing::WallpaperRecorder recorder;
    testing::PictureServer server({});
    server.set_fault(Fault::stall);
    // The idle limit of 10 s is far beyond the total of 1 s, so on a stalled server the total is
    // what ends the fetch.
    WallpaperSwitcher switcher(
        {.url_list = make_category_table(server.host(), server.host(), server.host()),
         .path = folder.str(),
         .set_wallpaper = recorder.callback(),
         .limits = {.idle_timeout = 10s, .total_timeout = 1s}});
    // Leaves the start-up category, which is fetched over HTTPS, for one this plain HTTP server
    // can answer.
    switcher.change_type();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(switcher.change_next(), HttpError);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 3s);
    // Slightly under 1 s to allow for timer rounding, yet enough to show that the fetch waited and
    // did not fail at once.
    EXPECT_GE(took, 900ms);
    EXPECT_TRUE(recorder.calls().empty());
}

// The button's fetch ends at its own, shorter total limit on a server that
// never answers, while the cycle's fetch on the same server waits out the
// cycle's longer one.
TEST(FetchRequest, NextButtonGivesUpBeforeTheCycle) {
    testing::TempDir folder;
    testing::WallpaperRecorder recorder;
    testing::PictureServer server({});
    server.set_fault(Fault::stall);
    WallpaperSwitcher switcher(
        {.url_list = make_category_table(server.host(), server.host(), server.host()),
         .path = folder.str(),
         .set_wallpaper = recorder.callback(),
         .limits = {.connect_timeout = 10s, .idle_timeout = 10s, .total_timeout = 3s},
         .next_total_timeout = 1s});
    switcher.change_type();
    using Clock = std::chrono::steady_clock;

    auto started = Clock::now();
    EXPECT_THROW(switcher.change_next(), HttpError);
    const auto button = Clock::now() - started;
    EXPECT_GE(button, 900ms);
    // Below the cycle's 3 s, so a button that used the cycle's limit would fail here.
    EXPECT_LT(button, 2500ms);

    started = Clock::now();
    // The cycle reports a failed fetch by returning false, where the button's call throws.
    EXPECT_FALSE(switcher.run_cycle());
    const auto cycle = Clock::now() - started;
    EXPECT_GE(cycle, 2900ms);
    EXPECT_LT(cycle, 6s);
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_EQ(server.request_log().size(), 2u);
}

// The limits the program runs with: the window waits at most about 15 s for
// the button, the cycle keeps its patient ones.
TEST(FetchRequest, ProgramLimitsKeepTheButtonShort) {
    testing::TempDir folder;
    // Only the path is set, so the limits read below are the defaults; nothing is fetched.
    SwitcherSettings settings;
    settings.path = folder.str();
    const WallpaperSwitcher switcher(std::move(settings));
    EXPECT_EQ(switcher.next_limits().total_timeout, 15s);
    EXPECT_LE(switcher.next_limits().connect_timeout, 15s);
    EXPECT_EQ(switcher.cycle_limits().total_timeout, 120s);
    EXPECT_EQ(switcher.cycle_limits().idle_timeout, 30s);
    EXPECT_EQ(switcher.cycle_limits().connect_timeout, 15s);
}

TEST(FetchRequest, ButtonLimitNeverLengthensTheCycleLimits) {
    testing::TempDir folder;
    const WallpaperSwitcher switcher(
        {.path = folder.str(),
         .limits = {.connect_timeout = 2s, .idle_timeout = 1s, .total_timeout = 4s},
         .next_total_timeout = 20s});
    // The smaller total holds: 4 s against the button's 20 s gives 4 s. The idle and connect
    // limits, 1 s and 2 s, are already below it and stay.
    EXPECT_EQ(switcher.next_limits().total_timeout, 4s);
    EXPECT_EQ(switcher.next_limits().idle_timeout, 1s);
    EXPECT_EQ(switcher.next_limits().connect_timeout, 2s);
}

}  // namespace
}  // namespace wallpaper
