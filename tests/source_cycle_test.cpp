// The switcher with categories that take their pictures from a source: the
// cycle and the next-picture button on a real folder, the switch between
// sources, and where the picture on the desktop came from.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/picture_files.h"
#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/cycle/wallpaper_switcher.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

CategorySource folder_category(const fs::path& folder) {
    CategorySource source;
    source.kind = SourceKind::folder;
    source.folder = folder.string();
    return source;
}

// Category 5's picture service (host C) speaks HTTPS.
class SourceCycle : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_picture(pictures_.path() / "海边.bmp", 1);
        testing::write_picture(pictures_.path() / "sub" / "山.bmp", 2);
    }

    // Category 5, in force at start, takes from the pictures folder.
    SwitcherSettings settings(bool folder = true) {
        SwitcherSettings settings{
            .url_list = make_category_table(https_.host(), https_.host(), https_.host()),
            .path = image_folder_.str(),
            .set_wallpaper = recorder_.callback(),
            // Loose enough for a busy machine under the sanitizers: no test
            // here waits for a limit.
            .limits = {.connect_timeout = 10s,
                       .idle_timeout = 10s,
                       .total_timeout = 30s,
                       .extra_ca_file = testing::shared_test_pki().ca_file},
            // No test here times a cycle.
            .shortest_cycle = 0ms};
        if (folder) settings.sources[4] = folder_category(pictures_.path());
        settings.picture_applied = [this] { ++applied_; };
        return settings;
    }
    std::string picture(const char* relative) const {
        return (pictures_.path() / relative).string();
    }
    bool from_folder(const std::string& bytes) const {
        return bytes == read_file(picture("海边.bmp")) || bytes == read_file(picture("sub/山.bmp"));
    }
    std::vector<std::string> image_folder() const {
        return testing::folder_entries(image_folder_.path());
    }

    testing::TempDir pictures_;
    testing::TempDir image_folder_;
    testing::WallpaperRecorder recorder_;
    testing::PictureServer https_{{.https = true,
                                   .cert_pem = testing::shared_test_pki().pki.localhost_cert_pem,
                                   .key_pem = testing::shared_test_pki().pki.localhost_key_pem}};
    std::atomic<int> applied_{0};
};

TEST_F(SourceCycle, AFolderCategoryReplacesTheImageFileAndApplies) {
    WallpaperSwitcher switcher(settings());
    EXPECT_EQ(switcher.origin(), PictureOrigin{});
    switcher.set_interval_text("0");
    ASSERT_TRUE(switcher.run_cycle());

    const auto calls = recorder_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(from_folder(calls[0].bytes));
    const PictureOrigin origin = switcher.origin();
    EXPECT_TRUE(origin.is_file);
    EXPECT_EQ(read_file(origin.link), calls[0].bytes);
    EXPECT_EQ(origin.caption, fs::path(origin.link).filename().string());
    EXPECT_EQ(applied_, 1);
    EXPECT_EQ(image_folder(), std::vector<std::string>{"img.jpg"});
    EXPECT_TRUE(https_.request_log().empty());

    // The next picture is the other one: never the same twice in a row.
    switcher.change_next();
    EXPECT_EQ(applied_, 2);
    EXPECT_NE(switcher.origin().link, origin.link);
    EXPECT_EQ(read_file(switcher.filepath()), read_file(switcher.origin().link));
}

TEST_F(SourceCycle, TheOriginChangesWhenThePictureReachesTheDesktop) {
    WallpaperSwitcher switcher(settings(false));
    switcher.set_interval_text("0.01");  // 600 ms between saving and applying
    switcher.start();
    ASSERT_TRUE(testing::eventually([&] { return https_.pictures_served() == 1; }, 30s));
    // Saved, waiting for its interval: the desktop still shows what it showed.
    EXPECT_EQ(switcher.origin(), PictureOrigin{});
    ASSERT_TRUE(recorder_.wait_for_calls(1, 30s));
    switcher.stop();
    switcher.join();
    // The service answered with the picture itself: its endpoint would show
    // another one, so the origin is not known.
    EXPECT_EQ(switcher.origin(), PictureOrigin{});
    EXPECT_GE(applied_, 1);
}

// A picture service that redirects to the picture's own address: that
// address is the origin, never the endpoint.
TEST_F(SourceCycle, AServicePicturesOriginIsWhereItsRedirectsEnd) {
    https_.set_fault(testing::Fault::redirect_3);
    WallpaperSwitcher switcher(settings(false));
    switcher.set_interval_text("0");
    ASSERT_TRUE(switcher.run_cycle());
    const std::string final_url = "https://" + https_.host() + "/hop/3/img/acg.php";
    EXPECT_EQ(switcher.origin(), (PictureOrigin{final_url, final_url, false, final_url}));
}

TEST_F(SourceCycle, NewSourcesApplyFromTheNextFetch) {
    WallpaperSwitcher switcher(settings(false));
    switcher.set_interval_text("0");
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(read_file(switcher.filepath()), https_.last_picture());
    EXPECT_EQ(https_.pictures_served(), 1u);

    CategorySources sources = switcher.sources();
    EXPECT_EQ(sources, CategorySources{});
    sources[4] = folder_category(pictures_.path());
    switcher.set_sources(sources);
    EXPECT_EQ(switcher.sources(), sources);
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_TRUE(from_folder(read_file(switcher.filepath())));
    EXPECT_TRUE(switcher.origin().is_file);
    EXPECT_EQ(https_.pictures_served(), 1u);

    sources[4] = service_source();
    switcher.set_sources(sources);
    switcher.change_next();
    EXPECT_EQ(https_.pictures_served(), 2u);
    EXPECT_EQ(read_file(switcher.filepath()), https_.last_picture());
    EXPECT_FALSE(switcher.origin().is_file);
}

// Saving the settings remakes only the sources that changed: the folder of
// category 5 still knows which picture it gave last.
TEST_F(SourceCycle, AnUnchangedCategoryKeepsItsSource) {
    WallpaperSwitcher switcher(settings());
    switcher.set_interval_text("0");
    testing::TempDir other;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(switcher.run_cycle());
        const std::string shown = switcher.origin().link;
        CategorySources sources = switcher.sources();
        sources[0] = i % 2 ? folder_category(other.path()) : service_source();
        switcher.set_sources(sources);
        ASSERT_TRUE(switcher.run_cycle());
        // A new source would pick the same picture again half of the time.
        ASSERT_NE(switcher.origin().link, shown) << "round " << i;
    }
}

TEST_F(SourceCycle, AFailedTakeLeavesTheImageFileAndTheDesktopAlone) {
    SwitcherSettings with_missing = settings();
    with_missing.sources[4] = folder_category(pictures_.path() / "gone");
    testing::write_file((image_folder_.path() / "img.jpg").string(), "the picture before");
    WallpaperSwitcher switcher(std::move(with_missing));
    switcher.set_interval_text("0");
    EXPECT_FALSE(switcher.run_cycle());
    EXPECT_THROW(switcher.change_next(), SourceError);
    EXPECT_EQ(read_file(switcher.filepath()), "the picture before");
    EXPECT_TRUE(recorder_.calls().empty());
    EXPECT_EQ(applied_, 0);
    EXPECT_EQ(switcher.origin(), PictureOrigin{});
    EXPECT_EQ(image_folder(), std::vector<std::string>{"img.jpg"});
}

TEST_F(SourceCycle, NextPictureAfterQuitChangesNothing) {
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "picture service");
        testing::write_file((image_folder_.path() / "img.jpg").string(), "the picture before");
        WallpaperSwitcher switcher(settings(folder));
        switcher.quit();
        try {
            switcher.change_next();
        } catch (const std::exception&) {
            // Ending with an exception is as good as returning.
        }
        EXPECT_EQ(read_file(switcher.filepath()), "the picture before");
        EXPECT_TRUE(recorder_.calls().empty());
        EXPECT_EQ(applied_, 0);
        EXPECT_EQ(image_folder(), std::vector<std::string>{"img.jpg"});
        EXPECT_TRUE(https_.request_log().empty());
    }
}

// A public source is asked for a new picture at the first fetch of its
// category and at every "next picture"; the cycles between may show what it
// has already (here: within its minute, its cached picture).
TEST_F(SourceCycle, APublicSourceGivesANewPictureWhenItsCategoryBegins) {
    testing::TempDir cache;
    SwitcherSettings with_bing = settings(false);
    with_bing.sources[4].kind = SourceKind::bing;
    with_bing.sources[4].base = "https://" + https_.host();
    with_bing.source_context.cache_folder = cache.str();
    WallpaperSwitcher switcher(std::move(with_bing));
    switcher.set_interval_text("0");
    auto new_pictures = [&] {
        std::size_t count = 0;
        for (const std::string& target : https_.target_log()) count += target.starts_with("/th?");
        return count;
    };

    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(new_pictures(), 1u);
    EXPECT_FALSE(switcher.origin().is_file);
    EXPECT_FALSE(switcher.origin().caption.empty());
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(new_pictures(), 1u);
    switcher.change_next();
    EXPECT_EQ(new_pictures(), 2u);
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(new_pictures(), 2u);
    for (int i = 0; i < category_count; ++i) switcher.change_type();  // round to 5 again
    EXPECT_EQ(switcher.label_text(), "二次元");
    ASSERT_TRUE(switcher.run_cycle());
    EXPECT_EQ(new_pictures(), 3u);
    EXPECT_EQ(applied_, 5);
}

}  // namespace
}  // namespace wallpaper
