/*
 * Drives the endpoint check and the wallpaper switcher against picture servers the tests start
 * themselves, and compares the texts, URLs and picture counts that come back. The check tests
 * share one fixture: its servers are built once for the suite, and a test picks the answer it
 * wants by setting a fault. The switcher tests make two servers of their own and swap the URL
 * table from one to the other, first with direct calls and then under a running cycle.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/checks/service_check.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "tests/support/chinese_text.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using testing::Fault;

class ServiceCheck : public ::testing::Test {
protected:
    // pki_dir_ comes first because ca_file_ lies inside it. The CA written there is the one
    // limits() adds, while untrusted_ serves the separate untrusted certificate, which must be
    // rejected even with that CA.
    static void SetUpTestSuite() {
        pki_dir_ = new testing::TempDir;
        const testing::TestPki pki = testing::make_test_pki();
        ca_file_ = (pki_dir_->path() / "ca.pem").string();
        testing::write_file(ca_file_, pki.ca_cert_pem);
        http_ = new testing::PictureServer({.picture_width = 24, .picture_height = 16});
        untrusted_ = new testing::PictureServer(
            {.https = true, .cert_pem = pki.untrusted_cert_pem, .key_pem = pki.untrusted_key_pem});
    }
    static void TearDownTestSuite() {
        delete untrusted_;
        delete http_;
        delete pki_dir_;
    }
    // http_ is shared, so a fault left behind would reach the next test: the table in
    // AnAnswerThatIsNoPictureSaysWhy ends on stall.
    void TearDown() override { http_->set_fault(Fault::none); }

    static HttpLimits limits() {
        HttpLimits limits = check_limits();
        // A stalled answer is told after the idle limit; the others hold
        // whatever a busy machine under the sanitizers takes.
        limits.connect_timeout = 10s;
        limits.idle_timeout = 3s;
        limits.total_timeout = 30s;
        limits.extra_ca_file = ca_file_;
        return limits;
    }
    static std::string url(const std::string& host) {
        return "http://" + host + "/api/yingshi/img.php";
    }

    static inline testing::TempDir* pki_dir_ = nullptr;
    static inline std::string ca_file_;
    static inline testing::PictureServer* http_ = nullptr;
    static inline testing::PictureServer* untrusted_ = nullptr;
};

TEST_F(ServiceCheck, APictureShowsItsTypeAndSize) {
    const EndpointCheck got = check_endpoint(url(http_->host()), limits());
    EXPECT_TRUE(got.ok);
    // The size is the 24 by 16 given to http_ in SetUpTestSuite, so the two must change together.
    EXPECT_EQ(got.text, "✓ BMP，24×16");
}

struct FaultCase {
    Fault fault;
    const char* text;
};

TEST_F(ServiceCheck, AnAnswerThatIsNoPictureSaysWhy) {
    const FaultCase cases[] = {
        {Fault::not_found_html, "✗ 服务器回答 HTTP 404，没有给出图片"},
        {Fault::server_error, "✗ 服务器回答 HTTP 500，没有给出图片"},
        {Fault::empty_ok, "✗ 服务器的回答是空的，不是图片"},
        {Fault::html_ok, "✗ 收到的不是图片"},
        {Fault::stall, "✗ 超时，服务器没有及时回应"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(testing::fault_name(c.fault));
        http_->set_fault(c.fault);
        const EndpointCheck got = check_endpoint(url(http_->host()), limits());
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, c.text);
    }
}

TEST_F(ServiceCheck, NetworkFailuresAreToldApart) {
    // The server is gone at the end of the inner block, which leaves an address where it no longer
    // listens. Its host is copied out first because gone cannot be asked afterwards.
    std::string closed;
    {
        testing::PictureServer gone({});
        closed = gone.host();
    }
    EXPECT_EQ(check_endpoint(url(closed), limits()).text,
              "✗ 连接被拒绝（这个地址和端口上没有服务在运行）");
    // The .invalid top-level domain is reserved and does not resolve, so the lookup fails on a
    // working network too.
    EXPECT_EQ(check_endpoint(url("image-host-a.invalid"), limits()).text, "✗ 找不到这个服务器名称");
    EXPECT_EQ(check_endpoint("https://" + untrusted_->host() + "/img/acg.php", limits()).text,
              "✗ 服务器的证书不受信任");
}

// The kinds are listed by hand: a new HttpFailure value is covered once it is added here.
TEST(ServiceCheckText, EveryNetworkFailureReadsInChinese) {
    for (const HttpFailure kind :
         {HttpFailure::other, HttpFailure::name_not_found, HttpFailure::connection_refused,
          HttpFailure::timed_out, HttpFailure::certificate}) {
        const std::string text = failure_text(kind);
        EXPECT_EQ(testing::faults_of(text), "") << text;
    }
}

TEST(SwitcherHosts, NewHostsApplyFromTheNextFetch) {
    testing::PictureServer first({});
    testing::PictureServer second({});
    testing::TempDir folder;
    testing::WallpaperRecorder recorder;
    WallpaperSwitcher switcher(
        {.url_list = make_category_table(first.host(), first.host(), first.host()),
         .path = folder.str(),
         .set_wallpaper = recorder.callback()});
    switcher.change_type();  // category 1, HTTP
    // start() is not called, so the counts are exact: the picture comes from this call, not from
    // change_type().
    switcher.change_next();
    EXPECT_EQ(first.pictures_served(), 1u);

    switcher.set_url_list(make_category_table(second.host(), second.host(), second.host()));
    EXPECT_EQ(switcher.current_url(), "http://" + second.host() + "/api/yingshi/img.php");
    EXPECT_EQ(switcher.label_text(), "影视");
    switcher.change_next();
    EXPECT_EQ(first.pictures_served(), 1u);
    EXPECT_EQ(second.pictures_served(), 1u);
    EXPECT_EQ(testing::read_file(switcher.filepath()), second.last_picture());
    // The next category press takes its endpoint from the new table too.
    switcher.change_type();
    EXPECT_EQ(switcher.current_url(), "http://" + second.host() + "/1920/1080/");
}

// The window's thread saves new hosts while the switching thread fetches:
// from some cycle on every fetch goes to the new host, none to the old.
TEST(SwitcherHosts, NewHostsReachTheRunningCycle) {
    testing::PictureServer first({});
    testing::PictureServer second({});
    testing::TempDir folder;
    testing::WallpaperRecorder recorder;
    WallpaperSwitcher switcher(
        {.url_list = make_category_table(first.host(), first.host(), first.host()),
         .path = folder.str(),
         .set_wallpaper = recorder.callback()});
    switcher.change_type();  // category 1, HTTP, so no certificate is needed
    switcher.set_interval_text("0");
    switcher.start();
    ASSERT_TRUE(recorder.wait_for_calls(2, 5s));
    switcher.set_url_list(make_category_table(second.host(), second.host(), second.host()));
    ASSERT_TRUE(testing::eventually([&] { return second.pictures_served() >= 3; }, 5s));
    // A fetch already under way to the old host may still finish after the swap. Three pictures
    // from the new host show that the cycle has passed that point, so the count taken here must
    // hold over three more.
    const std::size_t from_first = first.pictures_served();
    ASSERT_TRUE(testing::eventually([&] { return second.pictures_served() >= 6; }, 5s));
    // The thread is joined before the last count, so no fetch of the cycle can still change it.
    switcher.stop();
    switcher.join();
    EXPECT_EQ(first.pictures_served(), from_first);
}

}  // namespace
}  // namespace wallpaper
