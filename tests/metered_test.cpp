// Automatic cycles on a metered connection or with battery saver on: they
// show pictures downloaded earlier and download nothing, while "下一张>>"
// still downloads. The system's answer comes through the switcher's seam;
// the pictures come from the loopback look-alikes of the public sources and
// the picture service, through the real cache in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include "support/picture_files.h"
#include "support/picture_server.h"
#include "support/test_fetcher.h"
#include "support/test_support.h"
#include "switcher/cycle/trouble_text.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

constexpr int bing_number = 4;
constexpr int service_number = 5;  // the picture service on host C

class Metered : public ::testing::Test {
protected:
    // Category `first` in force; Bing's category asks the loopback Bing.
    SwitcherSettings settings(int first) {
        SwitcherSettings settings{
            .url_list = make_category_table(server_.host(), server_.host(), server_.host()),
            .path = folder_.str(),
            .set_wallpaper = recorder_.callback(),
            .limits = {.connect_timeout = 2s,
                       .idle_timeout = 2s,
                       .total_timeout = 5s,
                       .extra_ca_file = testing::shared_test_pki().ca_file},
            .shortest_cycle = 0ms};
        CategorySource bing = public_source(category(bing_number));
        bing.base = "https://" + server_.host();
        settings.sources[bing_number - 1] = bing;
        settings.source_context.cache_folder = cache_.str();
        settings.source_context.now = clock_.function();
        settings.first_category = first;
        settings.first_interval_text = "0";
        settings.traffic_state = [this] {
            if (no_answer_) throw std::runtime_error("no answer");
            return TrafficState{metered_.load(), power_saving_.load()};
        };
        return settings;
    }

    // Bing's pictures asked of the server.
    std::size_t bing_pictures() const {
        std::size_t count = 0;
        for (const auto& target : server_.target_log()) count += target.starts_with("/th?");
        return count;
    }

    std::string label(const WallpaperSwitcher& switcher) const {
        const SwitchTrouble trouble = switcher.trouble();
        if (!trouble.told()) return switcher.label_text();
        return trouble_label(switcher.label_text(),
                             trouble_text(trouble.why, trouble.showing_cached));
    }

    testing::PictureServer server_{{.https = true,
                                    .cert_pem = testing::shared_test_pki().pki.localhost_cert_pem,
                                    .key_pem = testing::shared_test_pki().pki.localhost_key_pem}};
    testing::TempDir folder_;
    testing::TempDir cache_;
    testing::TestClock clock_;
    testing::WallpaperRecorder recorder_;
    std::atomic<bool> metered_{false};
    std::atomic<bool> power_saving_{false};
    std::atomic<bool> no_answer_{false};
};

TEST_F(Metered, CyclesShowDownloadedPicturesAndNextStillDownloads) {
    WallpaperSwitcher switcher(settings(bing_number));
    const std::string name = switcher.label_text();
    // Three days of Bing downloaded while the connection is free.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(switcher.run_cycle()) << cycle;
        clock_.advance(1min);
    }
    ASSERT_EQ(bing_pictures(), 3u);
    std::set<std::string> downloaded;
    for (const auto& call : recorder_.calls()) downloaded.insert(call.bytes);
    ASSERT_EQ(downloaded.size(), 3u);
    const std::size_t asked = server_.target_log().size();

    // Metered: each cycle shows another downloaded picture, asks nothing,
    // and the window says so from the first such cycle.
    metered_ = true;
    for (int cycle = 0; cycle < 6; ++cycle) {
        ASSERT_TRUE(switcher.run_cycle()) << cycle;
        const auto calls = recorder_.calls();
        EXPECT_EQ(downloaded.count(calls.back().bytes), 1u) << cycle;
        EXPECT_NE(calls.back().bytes, calls[calls.size() - 2].bytes) << cycle;
        EXPECT_TRUE(switcher.trouble().held_back);
        EXPECT_EQ(label(switcher), name + "：已下载的图片（按流量计费）");
        clock_.advance(1min);
    }
    EXPECT_EQ(server_.target_log().size(), asked);
    const SwitchTrouble trouble = switcher.trouble();
    EXPECT_TRUE(trouble.showing_cached);
    const std::string full = trouble_text(trouble.why, trouble.showing_cached).full;
    EXPECT_NE(full.find("按流量计费"), std::string::npos) << full;
    EXPECT_NE(full.find(metered_downloads_caption), std::string::npos) << full;

    // "下一张>>" downloads a new day.
    switcher.change_next();
    EXPECT_EQ(bing_pictures(), 4u);
    EXPECT_EQ(downloaded.count(read_file(switcher.filepath())), 0u);

    // The user's "download all the same" counts from the next cycle.
    clock_.advance(1min);
    switcher.set_metered_downloads(true);
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(bing_pictures(), 5u);
    EXPECT_FALSE(switcher.trouble().told());
    EXPECT_EQ(label(switcher), name);

    switcher.set_metered_downloads(false);
    clock_.advance(1min);
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(bing_pictures(), 5u);

    // The connection is free again: the next cycle downloads.
    metered_ = false;
    clock_.advance(1min);
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(bing_pictures(), 6u);
    EXPECT_EQ(switcher.trouble(), SwitchTrouble{});
}

// A picture-service category: one picture downloaded before, then one cycle
// with the system's answer and the user's choice.
TEST_F(Metered, EachAnswerAndChoice) {
    struct Case {
        const char* name;
        bool metered;
        bool power_saving;
        bool no_answer;
        bool allowed;       // the user's check box
        const char* brief;  // nullptr: the cycle downloads
    };
    const Case cases[] = {
        {"free", false, false, false, false, nullptr},
        {"metered", true, false, false, false, "已下载的图片（按流量计费）"},
        {"battery saver", false, true, false, false, "已下载的图片（省电模式）"},
        {"both", true, true, false, false, "已下载的图片（按流量计费）"},
        {"metered, allowed", true, false, false, true, nullptr},
        {"battery saver, allowed", false, true, false, true, nullptr},
        {"no answer", true, true, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metered_ = false;
        power_saving_ = false;
        no_answer_ = false;
        SwitcherSettings made = settings(service_number);
        made.metered_downloads = c.allowed;
        WallpaperSwitcher switcher(std::move(made));
        ASSERT_TRUE(switcher.run_cycle());
        const std::size_t served = server_.pictures_served();
        const std::string first = read_file(switcher.filepath());

        metered_ = c.metered;
        power_saving_ = c.power_saving;
        no_answer_ = c.no_answer;
        clock_.advance(1min);
        ASSERT_TRUE(switcher.run_cycle());
        if (!c.brief) {
            EXPECT_EQ(server_.pictures_served(), served + 1);
            EXPECT_EQ(read_file(switcher.filepath()), server_.last_picture());
            EXPECT_FALSE(switcher.trouble().told());
        } else {
            EXPECT_EQ(server_.pictures_served(), served);
            // This category's cache holds pictures of earlier cases too.
            EXPECT_NE(read_file(switcher.filepath()), first);
            EXPECT_EQ(label(switcher), switcher.label_text() + "：" + c.brief);
        }
    }
}

TEST_F(Metered, NothingDownloadedYetLeavesTheDesktopAndSaysSo) {
    metered_ = true;
    WallpaperSwitcher switcher(settings(bing_number));
    EXPECT_FALSE(switcher.run_cycle());
    EXPECT_TRUE(recorder_.calls().empty());
    EXPECT_TRUE(server_.target_log().empty());
    const SwitchTrouble trouble = switcher.trouble();
    EXPECT_TRUE(trouble.held_back);
    EXPECT_EQ(label(switcher), switcher.label_text() + "：不下载新图片（按流量计费）");
    const std::string full = trouble_text(trouble.why, trouble.showing_cached).full;
    EXPECT_NE(full.find("还没有已下载的图片"), std::string::npos) << full;

    // A folder downloads nothing: it changes the wallpaper as ever.
    testing::TempDir pictures;
    testing::write_picture(pictures.path() / "海边.bmp", 1);
    CategorySources sources = switcher.sources();
    sources[bing_number - 1].kind = SourceKind::folder;
    sources[bing_number - 1].folder = pictures.str();
    switcher.set_sources(sources);
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(read_file(switcher.filepath()), read_file(pictures.path() / "海边.bmp"));
    EXPECT_EQ(switcher.trouble(), SwitchTrouble{});
    EXPECT_TRUE(server_.target_log().empty());
}

}  // namespace
}  // namespace wallpaper
