// The HTTP client's courtesy headers and the public sources with WinHTTP,
// against the loopback server's stand-ins for Bing and Wallhaven.
#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "switcher/sources/picture_source.h"
#include "tests/support/test_fetcher.h"
#include "tests/wine/wine_test_support.h"

namespace wallpaper {
namespace {

using testing::control;
using testing::http_host;

// Drops the body and keeps the default limits, for tests that look only at the status and headers.
// An answer such as 429 comes back as a response here, not as an exception.
HttpResponse get(const std::string& path) {
    return http_get("http://" + http_host() + path, {}, [](const char*, std::size_t) {});
}

TEST(WineHttp, EveryRequestNamesTheProgram) {
    control("fault?name=none");
    EXPECT_EQ(get("/1920/1080/").status, 200);
    EXPECT_EQ(control("agent"), http_user_agent());
    EXPECT_TRUE(std::string(http_user_agent()).starts_with("WallpaperSwitcher/"));
}

// The second half sets an empty value, so the 120 of the first answer must not show up again. The
// fault is put back at the end because the server keeps it from one test to the next.
TEST(WineHttp, RetryAfterOfTheAnswerIsReported) {
    control("retry_after?value=120");
    control("fault?name=too_many");
    HttpResponse response = get("/1920/1080/");
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.retry_after, "120");

    control("retry_after?value=");
    control("fault?name=unavailable");
    response = get("/1920/1080/");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.retry_after, "");
    control("fault?name=none");
}

TEST(WinePublicSources, BingAndWallhavenGivePicturesWithTheirOrigins) {
    control("fault?name=none");
    control("api_fault?name=none");
    // Empties the server's log, so that the exact comparison further down sees only this test's
    // requests.
    control("clear");
    testing::TempDir cache;
    SourceContext context{.cache_folder = cache.str()};
    testing::TestFetcher fetcher;

    CategorySource bing = public_source(category(4));
    bing.base = "http://" + http_host();
    const Picture day = make_bing_source(category(4), bing, context)->take(fetcher, true);
    // Compared before the next take, as "last" then stands for another picture.
    EXPECT_EQ(testing::read_file(day.part.path()), control("last"));
    EXPECT_EQ(day.origin.link, "https://www.bing.com/search?q=day100");

    CategorySource wallhaven = public_source(category(1));
    wallhaven.base = bing.base;
    // Characters with a meaning of their own in an address: left as they are, & would begin
    // another parameter and # would cut off the rest. The log below shows them as
    // a%26b%3Dc%23d%20%25.
    wallhaven.query = "a&b=c#d %";
    const Picture found =
        make_wallhaven_source(category(1), wallhaven, context)->take(fetcher, true);
    EXPECT_EQ(testing::read_file(found.part.path()), control("last"));
    EXPECT_TRUE(found.origin.caption.starts_with("Wallhaven ")) << found.origin.caption;

    // The whole log is compared, so an extra, missing or reordered request fails: two list
    // requests for Bing, at idx 0 and 7, then one search for Wallhaven.
    EXPECT_EQ(control("api_log"),
              "/HPImageArchive.aspx?format=js&idx=0&n=8&mkt=zh-CN\n"
              "/HPImageArchive.aspx?format=js&idx=7&n=8&mkt=zh-CN\n"
              "/api/v1/search?q=a%26b%3Dc%23d%20%25&categories=101&purity=100&sorting=random"
              "&atleast=1920x1080&page=1\n");
    EXPECT_EQ(control("agent"), http_user_agent());

    // The list is kept in the cache for 3 hours: a bad answer needs a new cache
    // to be asked for.
    control("api_fault?name=not_json");
    // A new source object with the same context: what carries the list over from the first take is
    // the cache folder, not the object.
    EXPECT_NO_THROW(make_bing_source(category(4), bing, context)->take(fetcher, true));
    testing::TempDir other_cache;
    const SourceContext fresh{.cache_folder = other_cache.str()};
    // With an empty cache folder the list has to be requested, and the answer that is not JSON
    // surfaces as a SourceError.
    EXPECT_THROW(make_bing_source(category(4), bing, fresh)->take(fetcher, true), SourceError);
    control("api_fault?name=none");
}

}  // namespace
}  // namespace wallpaper
