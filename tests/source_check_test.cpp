// The settings dialog's test of a category's source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/picture_files.h"
#include "support/picture_server.h"
#include "support/test_support.h"
#include "switcher/checks/source_check.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the three time limits are replaced; any other field keeps what check_limits() gives it. A
// check that gets no answer therefore ends within 3 s.
HttpLimits short_limits() {
    HttpLimits limits = check_limits();
    limits.connect_timeout = 2s;
    limits.idle_timeout = 1s;
    limits.total_timeout = 3s;
    return limits;
}

// TMPDIR points at `folder` while the object lives: the check's scratch
// folder goes there.
class ScopedTempFolder {
public:
    // The old value is copied into a string before setenv() runs, because the pointer from
    // getenv() may no longer hold after the variable is changed.
    explicit ScopedTempFolder(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    // Puts back exactly what was there: a variable that was not set before is removed again, not
    // left as an empty string.
    ~ScopedTempFolder() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // A copy would write the saved value back a second time, at the end of its own life.
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

private:
    // Empty means TMPDIR was not set, which differs from set to "".
    std::optional<std::string> saved_;
};

// Runs the check for category 2 under the short limits. The host names matter only to a service
// source, so the folder and Bing tests leave them out.
EndpointCheck check(const CategorySource& source, const ServiceHostNames& hosts = {}) {
    return check_source(category(2), source, hosts, {}, short_limits());
}

CategorySource folder_setting(const std::string& folder) {
    CategorySource source;
    source.kind = SourceKind::folder;
    source.folder = folder;
    return source;
}

TEST(SourceCheck, TheServiceIsAskedAtTheCategorysEndpoint) {
    // Only the second host name leads to the server; the other two end in .invalid, which never
    // resolves. A check that took the wrong host for category 2 would fail instead of passing by
    // chance.
    testing::PictureServer http({.picture_width = 24, .picture_height = 16});
    const EndpointCheck got =
        check(service_source(), ServiceHostNames{"unused.invalid", http.host(), "unused.invalid"});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "✓ BMP，24×16");
    EXPECT_EQ(http.request_log(), std::vector<std::string>{"/1920/1080/"});
}

TEST(SourceCheck, AFolderSaysHowManyPicturesItHolds) {
    testing::TempDir dir;
    const fs::path root = dir.path();
    // The files are spread over ten subfolders, so number 1233 lands in many/3/1233.bmp. The total
    // comes out right only if the search goes into subfolders, and it is large enough to show the
    // thousands separator.
    for (std::uint32_t i = 0; i < 1234; ++i) {
        testing::write_picture(
            root / "many" / std::to_string(i % 10) / (std::to_string(i) + ".bmp"), i);
    }
    // Two pictures of different kinds at different depths, beside a text file that must not be
    // counted: the answer is 2.
    testing::write_picture(root / "few" / "a.jpg", 1, testing::PictureKind::jpeg);
    testing::write_picture(root / "few" / "b" / "c.png", 2, testing::PictureKind::png);
    testing::write_bytes(root / "few" / "d.txt", "no picture");
    // This folder exists but holds no picture, while "missing" is never created: the two failures
    // have different messages.
    testing::write_bytes(root / "none" / "d.txt", "no picture");
    struct Case {
        std::string folder;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {(root / "many").string(), true, "✓ 找到 1,234 张图片"},
        {(root / "few").string(), true, "✓ 找到 2 张图片"},
        {(root / "none").string(), false,
         "✗ 文件夹“" + (root / "none").string() + "”里没有图片（JPEG、PNG、BMP 或 GIF）"},
        {(root / "missing").string(), false, "✗ 找不到文件夹“" + (root / "missing").string() + "”"},
    };
    for (const Case& c : cases) {
        const EndpointCheck got = check(folder_setting(c.folder));
        EXPECT_EQ(got.ok, c.ok) << c.folder;
        EXPECT_EQ(got.text, c.text);
    }
}

// Bing and Wallhaven: one question to the API and one picture, which the
// check describes.
TEST(SourceCheck, APublicSourceGivesOnePicture) {
    testing::PictureServer server({.picture_width = 40, .picture_height = 30});
    testing::TempDir temp;
    // Declared after `temp`, so it is destroyed first: TMPDIR is restored before the folder it
    // names is removed.
    ScopedTempFolder scoped(temp.path());
    for (const SourceKind kind : {SourceKind::bing, SourceKind::wallhaven}) {
        // Both kinds start from the settings of category 1; only the kind is exchanged, and the
        // base is turned to the loopback server.
        CategorySource source = public_source(category(1));
        source.kind = kind;
        source.base = "http://" + server.host();
        SCOPED_TRACE(source_kind_name(kind));
        server.clear_log();
        // The count of served pictures is compared with its value before the check, so that the
        // second kind is not charged with the first one's picture.
        const std::size_t served = server.pictures_served();
        const EndpointCheck got = check_source(category(1), source, {}, {}, short_limits());
        EXPECT_TRUE(got.ok) << got.text;
        EXPECT_TRUE(got.text.starts_with("✓ BMP，")) << got.text;
        // Bing's list comes in two questions (the last 8 days, the 8 before).
        EXPECT_GE(server.api_log().size(), 1u);
        EXPECT_LE(server.api_log().size(), 2u);
        EXPECT_EQ(server.pictures_served(), served + 1);
    }
    // Set only after the loop, since both checks there need a filled list.
    server.set_api_fault(testing::ApiFault::empty_list);
    CategorySource bing;
    bing.kind = SourceKind::bing;
    bing.base = "http://" + server.host();
    const EndpointCheck empty = check(bing);
    EXPECT_FALSE(empty.ok);
    EXPECT_TRUE(empty.text.starts_with("✗ 必应每日图片")) << empty.text;
    // The check's cache and picture went with it.
    EXPECT_TRUE(testing::folder_entries(temp.path()).empty());
}

// A public source that gives no picture says why, and leaves nothing in the
// temporary folder.
TEST(SourceCheck, APublicSourceWithoutAPictureSaysWhy) {
    testing::TempDir temp;
    ScopedTempFolder scoped(temp.path());
    CategorySource bing;
    bing.kind = SourceKind::bing;
    bing.base = "http://127.0.0.1:1";  // nothing listens there
    const EndpointCheck got = check(bing);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.text.starts_with("✗ ")) << got.text;
    EXPECT_TRUE(testing::folder_entries(temp.path()).empty());
}

}  // namespace
}  // namespace wallpaper
