// Bing's and Wallhaven's sources against their loopback stand-ins, with real
// downloads and a clock the tests move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "support/picture_server.h"
#include "support/test_fetcher.h"
#include "support/test_support.h"
#include "switcher/sources/picture_source.h"
#include "switcher/sources/public_source.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using testing::ApiFault;
using testing::Fault;
using testing::PictureServer;
using testing::read_file;

const Category& bing_category = category(4);
const Category& wallhaven_category = category(1);

class Sources : public ::testing::Test {
protected:
    PictureServer& serve(bool https = false) {
        server_ = std::make_unique<PictureServer>(
            testing::ServerOptions{.https = https,
                                   .cert_pem = testing::shared_test_pki().pki.localhost_cert_pem,
                                   .key_pem = testing::shared_test_pki().pki.localhost_key_pem});
        base_ = std::string(https ? "https://" : "http://") + server_->host();
        return *server_;
    }

    SourceContext context() {
        return {.cache_folder = cache_.str(),
                .screen_size = [this] { return screen_; },
                .now = clock_.function()};
    }

    std::unique_ptr<PictureSource> bing() {
        CategorySource source = public_source(bing_category);
        source.base = base_;
        return make_bing_source(bing_category, source, context());
    }

    std::unique_ptr<PictureSource> wallhaven(const std::string& query = "movies") {
        CategorySource source = public_source(wallhaven_category);
        source.base = base_;
        source.query = query;
        return make_wallhaven_source(wallhaven_category, source, context());
    }

    // The pictures asked of the server (Bing's and Wallhaven's), as targets.
    std::vector<std::string> picture_requests() const {
        std::vector<std::string> pictures;
        for (const auto& target : server_->target_log()) {
            if (target.starts_with("/th?") || target.starts_with("/full/")) {
                pictures.push_back(target);
            }
        }
        return pictures;
    }

    static std::string param(const testing::ApiRequest& request, const std::string& name) {
        const auto it = request.params.find(name);
        return it == request.params.end() ? "(none)" : it->second;
    }

    std::unique_ptr<PictureServer> server_;
    std::string base_;
    testing::TempDir cache_;
    ScreenSize screen_{1920, 1080};
    testing::TestClock clock_;
    testing::TestFetcher fetcher_{HttpLimits{.extra_ca_file = testing::shared_test_pki().ca_file}};
};

TEST_F(Sources, BingShowsEachDayOnceAndDownloadsEachPictureOnce) {
    PictureServer& server = serve();
    const auto source = bing();
    // The two lists overlap by a day: days 100 down to 86, newest first.
    for (int day = 100; day >= 86; --day) {
        const Picture picture = source->take(fetcher_, true);
        EXPECT_EQ(picture_requests().back(), testing::bing_urlbase(day) + "_1920x1080.jpg");
        EXPECT_EQ(read_file(picture.part.path()), server.last_picture());
        EXPECT_EQ(picture.origin.caption,
                  "第 " + std::to_string(day) + " 天的风景，某地 (© 摄影师/图片社)");
        EXPECT_EQ(picture.origin.link, "https://www.bing.com/search?q=day" + std::to_string(day));
        EXPECT_FALSE(picture.origin.is_file);
        clock_.advance(1min);
    }
    auto api = server.api_log();
    ASSERT_EQ(api.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(api[i].path, "/HPImageArchive.aspx");
        EXPECT_EQ(param(api[i], "format"), "js");
        EXPECT_EQ(param(api[i], "idx"), i == 0 ? "0" : "7");
        EXPECT_EQ(param(api[i], "n"), "8");
        EXPECT_EQ(param(api[i], "mkt"), "zh-CN");
    }
    ASSERT_EQ(picture_requests().size(), 15u);

    // Every day shown and cached: the next rounds, for the rest of the list's
    // three hours, come from the cache, a new picture a minute.
    const std::string day_100 =
        read_file(PictureCache(cache_.str(), bing_category.key)
                      .find(base_ + testing::bing_urlbase(100) + "_1920x1080.jpg")
                      ->path);
    EXPECT_EQ(read_file(source->take(fetcher_, true).part.path()), day_100);
    for (int minute = 16; minute < 179; ++minute) {
        clock_.advance(1min);
        source->take(fetcher_, false);
    }
    EXPECT_EQ(picture_requests().size(), 15u);
    EXPECT_EQ(server.api_log().size(), 2u);

    // A new start with the same cache: neither the list nor a picture again.
    clock_.advance(30s);
    EXPECT_EQ(read_file(bing()->take(fetcher_, true).part.path()), day_100);
    EXPECT_EQ(picture_requests().size(), 15u);
    EXPECT_EQ(server.api_log().size(), 2u);

    // Three hours after the list was asked, a new day has come; the list is
    // asked again and only the new day is downloaded.
    clock_.advance(2min);
    server.set_bing_days(16, 101);
    source->take(fetcher_, true);
    EXPECT_EQ(server.api_log().size(), 4u);
    EXPECT_EQ(picture_requests().back(), testing::bing_urlbase(101) + "_1920x1080.jpg");
    clock_.advance(1min);
    source->take(fetcher_, true);
    EXPECT_EQ(picture_requests().size(), 16u);
    EXPECT_EQ(server.api_log().size(), 4u);
}

// An archive of fewer than eight days is all in the first answer: the second
// list is not asked, and its days come in turn.
TEST_F(Sources, BingWithAShortArchiveAsksOnceAndGivesItsDays) {
    PictureServer& server = serve();
    server.set_bing_days(3, 100);
    const auto source = bing();
    std::set<std::string> days;
    for (int i = 0; i < 3; ++i) {
        source->take(fetcher_, true);
        days.insert(picture_requests().back());
        clock_.advance(1min);
    }
    EXPECT_EQ(days.size(), 3u);
    EXPECT_EQ(server.api_log().size(), 1u);
}

TEST_F(Sources, BingPictureSizeFollowsTheScreen) {
    struct Screen {
        ScreenSize size;
        const char* suffix;
    };
    const Screen screens[] = {{{1920, 1080}, "_1920x1080.jpg"},
                              {{1366, 768}, "_1920x1080.jpg"},
                              {{1920, 1200}, "_UHD.jpg"},
                              {{2560, 1440}, "_UHD.jpg"},
                              {{3840, 2160}, "_UHD.jpg"}};
    serve();
    for (const Screen& screen : screens) {
        screen_ = screen.size;
        bing()->take(fetcher_, true);
        EXPECT_EQ(picture_requests().back(), testing::bing_urlbase(100) + screen.suffix)
            << screen.size.width << "x" << screen.size.height;
    }
}

TEST_F(Sources, WallhavenUsesEachPageWholeUnderOneSeedThenANewOne) {
    PictureServer& server = serve();
    server.set_wallhaven_results(60);  // pages of 24, 24 and 12
    screen_ = {2560, 1440};
    const auto source = wallhaven();
    std::set<std::string> pictures;
    for (int i = 0; i < 60; ++i) {
        const Picture picture = source->take(fetcher_, true);
        const std::string target = picture_requests().back();
        pictures.insert(target);
        const std::string id = target.substr(6, target.size() - 6 - 4);  // /full/<id>.bmp
        EXPECT_EQ(picture.origin.caption, "Wallhaven " + id);
        EXPECT_EQ(picture.origin.link, base_ + "/w/" + id);
        clock_.advance(1min);
    }
    EXPECT_EQ(pictures.size(), 60u);
    auto api = server.api_log();
    ASSERT_EQ(api.size(), 3u);
    const std::string seed = "s00001";  // the first answer's meta.seed
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(api[i].path, "/api/v1/search");
        EXPECT_EQ(param(api[i], "q"), "movies");
        EXPECT_EQ(param(api[i], "categories"), "101");
        EXPECT_EQ(param(api[i], "purity"), "100");
        EXPECT_EQ(param(api[i], "sorting"), "random");
        EXPECT_EQ(param(api[i], "atleast"), "2560x1440");
        EXPECT_EQ(param(api[i], "page"), std::to_string(i + 1));
        EXPECT_EQ(param(api[i], "seed"), i == 0 ? "(none)" : seed);
    }

    // Past the last page: a new order from page 1, whose seed the next
    // pages follow.
    for (int i = 0; i < 25; ++i) {
        source->take(fetcher_, true);
        clock_.advance(1min);
    }
    api = server.api_log();
    ASSERT_EQ(api.size(), 5u);
    EXPECT_EQ(param(api[3], "page"), "1");
    EXPECT_EQ(param(api[3], "seed"), "(none)");
    EXPECT_EQ(param(api[4], "page"), "2");
    EXPECT_EQ(param(api[4], "seed"), "s00002");
}

TEST_F(Sources, WallhavenSearchTextCannotAddParameters) {
    PictureServer& server = serve();
    const std::string query = "a&b=c#d % +风景";
    wallhaven(query)->take(fetcher_, true);
    const auto api = server.api_log();
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(param(api[0], "q"), query);
    std::set<std::string> keys;
    for (const auto& [key, value] : api[0].params) keys.insert(key);
    EXPECT_EQ(keys,
              (std::set<std::string>{"q", "categories", "purity", "sorting", "atleast", "page"}));
    EXPECT_EQ(api[0].target.find_first_of("# "), std::string::npos) << api[0].target;
}

// At most one new picture a minute; between them the category's cached
// pictures, never the same twice in a row once there are two.
TEST_F(Sources, ANewPictureAMinuteAndCachedOnesBetween) {
    for (const bool is_bing : {true, false}) {
        SCOPED_TRACE(is_bing ? "bing" : "wallhaven");
        PictureServer& server = serve();
        const auto source = is_bing ? bing() : wallhaven();
        std::string previous;
        for (auto elapsed = 0s; elapsed < 2min; elapsed += 6s) {
            const Picture picture = source->take(fetcher_, false);
            const std::string bytes = read_file(picture.part.path());
            EXPECT_FALSE(bytes.empty());
            if (elapsed >= 60s) {
                EXPECT_NE(bytes, previous) << elapsed.count();
            }
            previous = bytes;
            clock_.advance(6s);
        }
        EXPECT_EQ(picture_requests().size(), 2u);
        // The button asks for a new one whatever the time.
        source->take(fetcher_, true);
        EXPECT_EQ(picture_requests().size(), 3u);
        EXPECT_EQ(server.api_log().size(), is_bing ? 2u : 1u);
    }
}

// A 429 on a picture: the source leaves the service alone for the time it
// asked, serving the cache meanwhile, and asks again after.
TEST_F(Sources, RetryAfterIsHonouredWithCachedPictures) {
    PictureServer& server = serve();
    const auto source = wallhaven();
    const Picture first = source->take(fetcher_, true);
    const std::string first_bytes = read_file(first.part.path());

    server.set_fault(Fault::too_many);
    server.set_retry_after("120");
    clock_.advance(1min);
    const Picture during = source->take(fetcher_, true);
    EXPECT_EQ(read_file(during.part.path()), first_bytes);
    const std::size_t asked = server.target_log().size();

    clock_.advance(119s);
    EXPECT_EQ(read_file(source->take(fetcher_, true).part.path()), first_bytes);
    EXPECT_EQ(server.target_log().size(), asked);

    server.set_fault(Fault::none);
    clock_.advance(1s);
    const Picture after = source->take(fetcher_, true);
    EXPECT_EQ(server.target_log().size(), asked + 1);
    EXPECT_EQ(read_file(after.part.path()), server.last_picture());
    EXPECT_NE(read_file(after.part.path()), first_bytes);
}

// Without a cached picture the wait is an error that says, in Chinese, how
// long. The wait is the service host's: every category that uses it waits,
// also after a new start.
TEST_F(Sources, WithoutCacheTheWaitIsToldAndSharedByTheHost) {
    struct WaitCase {
        ApiFault fault;
        const char* retry_after;
        std::chrono::seconds wait;
        const char* said;
    };
    const WaitCase cases[] = {{ApiFault::too_many, "", 60s, "请求太频繁（HTTP 429），要等 60 秒"},
                              {ApiFault::unavailable, "300", 300s, "（HTTP 503），要等 5 分钟"},
                              {ApiFault::too_many, "7200", 7200s, "要等 2 小时"}};
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.retry_after);
        testing::TempDir cache;
        PictureServer& server = serve();
        server.set_api_fault(c.fault);
        server.set_retry_after(c.retry_after);
        SourceContext shared = context();
        shared.cache_folder = cache.str();
        CategorySource bing_settings = public_source(bing_category);
        bing_settings.base = base_;
        CategorySource wallhaven_settings = public_source(wallhaven_category);
        wallhaven_settings.base = base_;
        // Two categories on one host (as Bing's and Wallhaven's stand-ins are).
        auto refused = make_bing_source(bing_category, bing_settings, shared);
        auto other = make_wallhaven_source(wallhaven_category, wallhaven_settings, shared);

        try {
            refused->take(fetcher_, true);
            ADD_FAILURE() << "no error";
        } catch (const SourceError& error) {
            EXPECT_NE(std::string(error.what()).find("必应每日图片"), std::string::npos);
            EXPECT_NE(std::string(error.what()).find(c.said), std::string::npos) << error.what();
        }
        EXPECT_EQ(server.api_log().size(), 1u);
        server.set_api_fault(ApiFault::none);
        EXPECT_THROW(other->take(fetcher_, true), SourceError);
        EXPECT_EQ(server.api_log().size(), 1u);

        // A new start: the wait was kept in the cache folder.
        refused.reset();
        other.reset();
        refused = make_bing_source(bing_category, bing_settings, shared);
        other = make_wallhaven_source(wallhaven_category, wallhaven_settings, shared);
        clock_.advance(c.wait - 2s);
        EXPECT_THROW(refused->take(fetcher_, true), SourceError);
        EXPECT_THROW(other->take(fetcher_, true), SourceError);
        EXPECT_EQ(server.api_log().size(), 1u);

        clock_.advance(2s);
        EXPECT_NO_THROW(other->take(fetcher_, true));
        EXPECT_NO_THROW(refused->take(fetcher_, true));
        EXPECT_EQ(server.api_log().size(), 4u);  // Wallhaven's page, Bing's two lists
    }
}

std::string http_date(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// A Retry-After shorter than the minute, zero or past asks no sooner than a
// minute; a longer one is kept. The button (a new picture whatever the time)
// shows the wait itself.
TEST_F(Sources, RetryAfterIsNeverShorterThanTheMinute) {
    struct RetryCase {
        std::string retry_after;
        std::chrono::seconds wait;
    };
    // "+600": a date 600 s ahead, made when the case runs.
    const RetryCase cases[] = {{"", 60s},
                               {"0", 60s},
                               {"5", 60s},
                               {"59", 60s},
                               {"Sun, 06 Nov 1994 08:49:37 GMT", 60s},
                               {"soon", 60s},
                               {"90", 90s},
                               {"+600", 600s}};
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.retry_after);
        PictureServer& server = serve();
        const auto source = wallhaven();
        source->take(fetcher_, true);
        server.set_fault(Fault::too_many);
        const bool date = c.retry_after == "+600";
        server.set_retry_after(date ? http_date(std::chrono::system_clock::now() + 600s)
                                    : c.retry_after);
        clock_.advance(1min);
        source->take(fetcher_, true);  // 429: a cached picture instead
        const std::size_t asked = server.target_log().size();
        server.set_fault(Fault::none);
        // A date is counted from the real clock: a few seconds of slack.
        const auto until = c.wait - (date ? 5s : 0s);
        auto waited = 0s;
        for (; waited + 6s < until; waited += 6s) {
            clock_.advance(6s);
            const Picture picture = source->take(fetcher_, true);
            EXPECT_TRUE(picture.stands_in_for);
        }
        EXPECT_EQ(server.target_log().size(), asked);
        clock_.advance(c.wait + 6s - waited);
        EXPECT_FALSE(source->take(fetcher_, true).stands_in_for);
        EXPECT_EQ(server.target_log().size(), asked + 1);
    }
}

// Whatever makes a new picture fail, the category shows another cached one,
// says why, and tries the service again a minute after the last try.
TEST_F(Sources, FailuresShowCachedPicturesAndTryAgainAMinuteLater) {
    const Fault faults[] = {Fault::server_error, Fault::not_found_html, Fault::html_ok,
                            Fault::reset, Fault::cut_short};
    for (const Fault fault : faults) {
        SCOPED_TRACE(testing::fault_name(fault));
        PictureServer& server = serve();
        // A cache of its own: each server's pictures start over.
        testing::TempDir cache;
        SourceContext own = context();
        own.cache_folder = cache.str();
        CategorySource settings = public_source(wallhaven_category);
        settings.base = base_;
        const auto source = make_wallhaven_source(wallhaven_category, settings, own);
        for (int i = 0; i < 3; ++i) {
            source->take(fetcher_, true);
            clock_.advance(1min);
        }
        server.set_fault(fault);
        const std::size_t pictures_before = picture_requests().size();
        std::string previous;
        for (auto elapsed = 0s; elapsed < 3min; elapsed += 6s) {
            const Picture picture = source->take(fetcher_, false);
            EXPECT_TRUE(picture.stands_in_for) << elapsed.count();
            const std::string bytes = read_file(picture.part.path());
            EXPECT_NE(bytes, previous) << elapsed.count();
            previous = bytes;
            clock_.advance(6s);
        }
        EXPECT_EQ(picture_requests().size(), pictures_before + 3);
        server.set_fault(Fault::none);
        EXPECT_FALSE(source->take(fetcher_, false).stands_in_for);
    }
}

// With no usable cache, the minute still holds: the picture on the desktop
// stays, and the service is not asked again within it.
TEST_F(Sources, WithoutACacheTheMinuteStillHolds) {
    serve();
    SourceContext uncached = context();
    uncached.cache_folder.clear();
    CategorySource settings = public_source(wallhaven_category);
    settings.base = base_;
    const auto source = make_wallhaven_source(wallhaven_category, settings, uncached);
    source->take(fetcher_, true);
    for (int i = 0; i < 9; ++i) {
        clock_.advance(6s);
        EXPECT_THROW(source->take(fetcher_, false), SourceError);
    }
    EXPECT_EQ(picture_requests().size(), 1u);
    clock_.advance(6s);
    EXPECT_NO_THROW(source->take(fetcher_, false));
    EXPECT_EQ(picture_requests().size(), 2u);
}

// One bad entry costs that entry; a page that fails as a whole makes the next
// try start a new order from page 1.
TEST_F(Sources, WallhavenSkipsABadEntryAndLeavesABadPage) {
    PictureServer& server = serve();
    server.set_wallhaven_results(60);
    server.set_api_fault(ApiFault::one_bad_entry);
    std::vector<std::string> notes;
    SourceContext noted = context();
    noted.note = [&](const std::string& line) { notes.push_back(line); };
    CategorySource settings = public_source(wallhaven_category);
    settings.base = base_;
    const auto source = make_wallhaven_source(wallhaven_category, settings, noted);
    for (int i = 0; i < 23; ++i) source->take(fetcher_, true);
    EXPECT_EQ(picture_requests().size(), 23u);
    EXPECT_EQ(server.api_log().size(), 1u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("path"), std::string::npos) << notes[0];

    // Page 2 answers badly as a whole; the next try asks page 1 of a new order.
    server.set_api_fault(ApiFault::not_json);
    EXPECT_TRUE(source->take(fetcher_, true).stands_in_for);  // a cached one meanwhile
    server.set_api_fault(ApiFault::none);
    clock_.advance(1min);
    source->take(fetcher_, true);
    const auto api = server.api_log();
    ASSERT_EQ(api.size(), 3u);
    EXPECT_EQ(param(api[1], "page"), "2");
    EXPECT_EQ(param(api[2], "page"), "1");
    EXPECT_EQ(param(api[2], "seed"), "(none)");
}

struct BadAnswer {
    const char* name;
    bool bing;
    ApiFault fault;
};

const BadAnswer bad_answers[] = {
    {"bing_not_json", true, ApiFault::not_json},
    {"bing_no_urlbase", true, ApiFault::missing_path},
    {"bing_urlbase_a_number", true, ApiFault::wrong_type},
    {"bing_urlbase_with_scheme", true, ApiFault::http_picture},
    {"bing_urlbase_on_another_host", true, ApiFault::host_path},
    {"bing_no_days", true, ApiFault::empty_list},
    {"bing_over_1_mib", true, ApiFault::oversize},
    {"wallhaven_not_json", false, ApiFault::not_json},
    {"wallhaven_no_path", false, ApiFault::missing_path},
    {"wallhaven_last_page_as_text", false, ApiFault::wrong_type},
    {"wallhaven_http_picture_from_https", false, ApiFault::http_picture},
    {"wallhaven_path_without_scheme", false, ApiFault::host_path},
    {"wallhaven_nothing_found", false, ApiFault::empty_list},
    {"wallhaven_over_1_mib", false, ApiFault::oversize},
    {"wallhaven_picture_on_another_host", false, ApiFault::foreign_host},
};

void PrintTo(const BadAnswer& c, std::ostream* out) { *out << c.name; }

class BadAnswers : public Sources, public ::testing::WithParamInterface<BadAnswer> {};

// A bad answer is a SourceError in Chinese, and nothing else is fetched.
TEST_P(BadAnswers, AreRefusedInChineseAndNothingIsFetched) {
    const BadAnswer& c = GetParam();
    PictureServer& server = serve(true);
    server.set_api_fault(c.fault);
    const auto source = c.bing ? bing() : wallhaven();
    try {
        source->take(fetcher_, true);
        ADD_FAILURE() << "no error";
    } catch (const SourceError& error) {
        const std::string what = error.what();
        EXPECT_EQ(what.find(c.bing ? "必应每日图片" : "网络图片 (Wallhaven)"), 0u) << what;
        const bool chinese = std::any_of(what.begin(), what.end(), [](char ch) {
            return static_cast<unsigned char>(ch) >= 0x80;
        });
        EXPECT_TRUE(chinese) << what;
    }
    EXPECT_TRUE(picture_requests().empty());
    EXPECT_TRUE(fetcher_.parts().empty());
    EXPECT_EQ(server.api_log().size(), 1u);

    // Within the minute the service is left alone, the failure told again.
    server.set_api_fault(ApiFault::none);
    EXPECT_THROW(source->take(fetcher_, true), SourceError);
    EXPECT_EQ(server.api_log().size(), 1u);
    // The same source recovers once the service answers well.
    clock_.advance(1min);
    EXPECT_NO_THROW(source->take(fetcher_, true));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadAnswers, ::testing::ValuesIn(bad_answers),
                         [](const auto& info) { return std::string(info.param.name); });

// The cycle and the button at once: one request for the page, two different
// pictures.
TEST_F(Sources, TwoThreadsAtOnceShareOneRequestPerPage) {
    PictureServer& server = serve();
    for (int round = 0; round < 5; ++round) {
        const auto source = wallhaven();
        server.clear_log();
        std::string bytes[2];
        std::thread other([&] { bytes[1] = read_file(source->take(fetcher_, true).part.path()); });
        bytes[0] = read_file(source->take(fetcher_, true).part.path());
        other.join();
        EXPECT_EQ(server.api_log().size(), 1u);
        EXPECT_EQ(picture_requests().size(), 2u);
        EXPECT_NE(bytes[0], bytes[1]);
    }
}

}  // namespace
}  // namespace wallpaper

namespace wallpaper {
namespace {

// The test's fetcher, but a cached picture's copy is left unsynced: a day of
// copies each written through to the disk would take many minutes.
class DayFetcher final : public PictureFetcher {
public:
    explicit DayFetcher(PictureFetcher& real) : real_(real) {}
    PartFile download(const std::string& url) override { return real_.download(url); }
    std::string get_text(const std::string& url) override { return real_.get_text(url); }
    PartFile copy_file(const std::string& path) override {
        const std::string bytes = read_file(path);
        if (!looks_like_picture(bytes.substr(0, picture_signature_size))) {
            throw NotAPictureError(path + " is no picture");
        }
        PartFile part((folder_.path() / ("copy-" + std::to_string(++copies_))).string());
        part.write(bytes.data(), bytes.size());
        return part;
    }

private:
    PictureFetcher& real_;
    testing::TempDir folder_;
    int copies_ = 0;
};

// A day at the default interval (a cycle every 6 s) on the test clock, with
// the loopback stand-ins: what each service is asked. Prints the figures
// (docs/performance.md has them) and holds them to the goals.
class SimulatedDay : public Sources {
protected:
    struct Counts {
        std::size_t pictures = 0, distinct = 0, api = 0, busiest_minute = 0;
    };

    // `takes` cycles of `step`, rotating among `sources` every `turn` cycles.
    Counts run(const std::vector<PictureSource*>& sources, int takes, int turn = 1 << 30,
               std::chrono::seconds step = 6s) {
        std::map<long long, std::size_t> per_minute;
        const auto start = clock_.now();
        std::size_t seen = server_->target_log().size();
        for (int i = 0; i < takes; ++i) {
            try {
                sources[static_cast<std::size_t>(i / turn) % sources.size()]->take(day_fetcher_,
                                                                                   i == 0);
            } catch (const SourceError&) {
                // Nothing cached yet: the picture on the desktop stays.
            }
            const std::size_t now_seen = server_->target_log().size();
            per_minute[std::chrono::duration_cast<std::chrono::minutes>(clock_.now() - start)
                           .count()] += now_seen - seen;
            seen = now_seen;
            clock_.advance(step);
        }
        Counts counts;
        const auto pictures = picture_requests();
        counts.pictures = pictures.size();
        counts.distinct = std::set<std::string>(pictures.begin(), pictures.end()).size();
        counts.api = server_->api_log().size();
        for (const auto& [minute, asked] : per_minute) {
            counts.busiest_minute = std::max(counts.busiest_minute, asked);
        }
        return counts;
    }

    std::unique_ptr<PictureSource> wallhaven_in(int number) {
        CategorySource source = public_source(category(number));
        source.kind = SourceKind::wallhaven;
        source.base = base_;
        return make_wallhaven_source(category(number), source, context());
    }

    DayFetcher day_fetcher_{fetcher_};
};

constexpr int cycles_a_day = 24 * 60 * 10;

TEST_F(SimulatedDay, MeetsTheCourtesyGoals) {
    {
        PictureServer& server = serve();
        const auto source = bing();
        // A cycle a minute: what the 6 s cycles between add comes from the
        // cache alone (each minute's first cycle is the one that may ask),
        // and a day of them copying cached files takes minutes on a busy
        // machine.
        const int half = 12 * 60;
        run({source.get()}, half, 1 << 30, 60s);
        server.set_bing_days(16, 101);  // a new day at noon
        const Counts after = run({source.get()}, half, 1 << 30, 60s);
        std::printf(
            "figure: bing day: %zu picture downloads (%zu distinct), %zu archive "
            "requests (%zu asks)\n",
            after.pictures, after.distinct, after.api, after.api / 2);
        std::fflush(stdout);
        EXPECT_EQ(after.pictures, after.distinct);  // each picture once
        EXPECT_LE(after.api / 2, 8u);
    }
    {
        serve();
        const auto source = wallhaven();
        const int hours = 2;
        const Counts counts = run({source.get()}, hours * 600);
        std::printf(
            "figure: wallhaven %d h: %zu picture downloads (%zu distinct), %zu search "
            "requests\n",
            hours, counts.pictures, counts.distinct, counts.api);
        EXPECT_LE(counts.pictures, 60u * hours);
        EXPECT_LE(counts.api * 24, counts.pictures + 24);
    }
    {
        // Three categories on one Wallhaven, everything answered 429 with
        // Retry-After: 0, the category changed every 10 minutes; three hours
        // show the minute's rule as well as a day would.
        PictureServer& server = serve();
        server.set_api_fault(ApiFault::too_many);
        server.set_fault(Fault::too_many);
        server.set_retry_after("0");
        const auto a = wallhaven_in(1), b = wallhaven_in(2), c = wallhaven_in(3);
        const Counts counts = run({a.get(), b.get(), c.get()}, cycles_a_day / 8, 100);
        std::printf(
            "figure: 429 storm, 3 h, 3 categories on one host: %zu requests, at most "
            "%zu in a minute\n",
            server.target_log().size(), counts.busiest_minute);
        EXPECT_LE(counts.busiest_minute, 1u);
        EXPECT_LE(server.target_log().size(), 3u * 60);
    }
    {
        // An hour offline after an hour online: every answer broken.
        PictureServer& server = serve();
        const auto a = wallhaven_in(1), b = wallhaven_in(2);
        run({a.get(), b.get()}, 600, 50);
        server.clear_log();
        server.set_fault(Fault::reset);
        server.set_api_fault(ApiFault::not_json);
        const Counts counts = run({a.get(), b.get()}, 600, 50);
        std::printf(
            "figure: offline hour, 2 categories on one host: %zu requests, at most %zu "
            "in a minute\n",
            server.target_log().size(), counts.busiest_minute);
        EXPECT_LE(counts.busiest_minute, 1u);
    }
}

}  // namespace
}  // namespace wallpaper
