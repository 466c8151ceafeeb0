// What the switcher lends the picture sources: downloads, file copies and API
// answers, against a real loopback server and real files.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/picture_files.h"
#include "support/test_support.h"
#include "switcher/sources/picture_fetcher.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// A loopback API that answers as the public services may: text, a busy
// signal with Retry-After, an answer too large to be one.
class ApiServer {
public:
    // The routes are registered before the thread starts, so the handlers are in place before the
    // first request. The constructor returns only once the server is running, and tests can call
    // it at once.
    ApiServer() {
        server_.Get("/answer", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"images": []})", "application/json");
        });
        // This body and the next one stand on either side of the bound: exactly max_answer_bytes
        // must pass, and one byte more must be refused.
        server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(max_answer_bytes, 'x'), "application/json");
        });
        server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(max_answer_bytes + 1, 'x'), "application/json");
        });
        server_.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_header("Retry-After", "120");
            res.set_content("busy", "text/plain");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>no</html>", "text/html");
        });
        // The download test rebuilds these bytes with the same kind and serial to compare them, so
        // change both places together.
        server_.Get("/picture", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(testing::picture_bytes(testing::PictureKind::png, 1), "image/png");
        });
        // Binding happens here rather than in the thread, so port_ is set before url() can read
        // it. The system picks a free port, which keeps test runs side by side from colliding.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server that is not running yet.
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // stop() makes listen_after_bind() return, which lets join() finish. Destroying a thread that
    // is still joinable would end the whole program.
    ~ApiServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class Fetcher : public ::testing::Test {
protected:
    // Only the three timeouts are overwritten; other limits, such as max_body_bytes, stay as the
    // caller set them. The callback turns serial 3 into the file "part3" in out_. It captures the
    // fixture, so the fetcher must not outlive the test.
    PartFileFetcher fetcher(HttpLimits limits = {}) {
        limits.connect_timeout = 2s;
        limits.idle_timeout = 2s;
        limits.total_timeout = 5s;
        return PartFileFetcher(
            [this](unsigned serial) {
                return (out_.path() / ("part" + std::to_string(serial))).string();
            },
            limits, quitting_);
    }
    // The part files left behind: none, whatever failed.
    std::vector<std::string> left() const { return testing::folder_entries(out_.path()); }

    ApiServer api_;
    testing::TempDir out_;
    testing::TempDir files_;
    // The fetcher refers to this flag instead of copying it, so a test can set it after the
    // fetcher is made.
    std::atomic<bool> quitting_{false};
};

TEST_F(Fetcher, TextIsTheBodyWithinItsBound) {
    auto f = fetcher();
    EXPECT_EQ(f.get_text(api_.url("/answer")), R"({"images": []})");
    EXPECT_EQ(f.get_text(api_.url("/exact")).size(), max_answer_bytes);
    // A try block is used instead of EXPECT_THROW because the message is checked too: it must say
    // that the answer is too large.
    try {
        f.get_text(api_.url("/large"));
        ADD_FAILURE() << "a body over the bound was taken";
    } catch (const SourceError& error) {
        EXPECT_NE(std::string(error.what()).find("回答太大"), std::string::npos) << error.what();
    }
}

TEST_F(Fetcher, AnErrorStatusCarriesItsStatusAndRetryAfter) {
    struct Case {
        const char* path;
        long status;
        const char* retry_after;
    };
    // The 404 sends no Retry-After header, and the error must then report an empty string.
    const Case cases[] = {{"/busy", 503, "120"}, {"/missing", 404, ""}};
    auto f = fetcher();
    for (const Case& c : cases) {
        // Each path is asked through both calls, four requests in all, since text and pictures
        // must report an error status alike.
        for (const bool text : {true, false}) {
            SCOPED_TRACE(std::string(c.path) + (text ? " as text" : " as a picture"));
            try {
                if (text) {
                    f.get_text(api_.url(c.path));
                } else {
                    f.download(api_.url(c.path));
                }
                ADD_FAILURE() << "no error";
            } catch (const HttpStatusError& error) {
                EXPECT_EQ(error.status(), c.status);
                EXPECT_EQ(error.retry_after(), c.retry_after);
            }
        }
    }
    EXPECT_TRUE(left().empty());
}

TEST_F(Fetcher, ADownloadIsAPictureInAPartFile) {
    auto f = fetcher();
    const PartFile part = f.download(api_.url("/picture"));
    EXPECT_EQ(read_file(part.path()), testing::picture_bytes(testing::PictureKind::png, 1));
    // This answer has status 200 but a JSON body, so it is refused for its content and not for its
    // status.
    EXPECT_THROW(f.download(api_.url("/answer")), NotAPictureError);
    // The one file is that of `part`, still in scope; the refused download has left none.
    EXPECT_EQ(left().size(), 1u);
}

TEST_F(Fetcher, ACopyIsTakenOnlyOfAPictureWithinTheLimit) {
    const std::string picture = testing::picture_bytes(testing::PictureKind::jpeg, 7);
    testing::write_bytes(files_.path() / "照片.jpg", picture);
    testing::write_bytes(files_.path() / "notes.txt", "plain text, long enough to judge");
    testing::write_bytes(files_.path() / "empty.jpg", "");
    testing::write_bytes(files_.path() / "large.bmp", testing::make_bmp(64, 64, 1, 1));
    HttpLimits small;
    // The limit applies to copies of local files as well as to downloads.
    small.max_body_bytes = 4096;
    struct Case {
        const char* name;
        bool picture;
        // With both flags false, as for missing.jpg, the file cannot be read at all, which is a
        // different error from a file that is read and refused.
        bool not_a_picture;  // otherwise a FileError
    };
    const Case cases[] = {
        {"照片.jpg", true, false},     {"notes.txt", false, true},
        {"empty.jpg", false, true},    {"large.bmp", false, true},  // 12 kB over a 4 kB limit
        {"missing.jpg", false, false},
    };
    auto f = fetcher(small);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (files_.path() / c.name).string();
        if (c.picture) {
            // `part` ends with this block and takes its file with it, so the folder is empty again
            // at the check below even after a successful copy.
            const PartFile part = f.copy_file(path);
            EXPECT_EQ(read_file(part.path()), picture);
        } else if (c.not_a_picture) {
            EXPECT_THROW(f.copy_file(path), NotAPictureError);
        } else {
            EXPECT_THROW(f.copy_file(path), FileError);
        }
        EXPECT_TRUE(left().empty());
    }
}

// All three part files are alive together, and the copies are read only after the last one is
// made, so a later picture written over an earlier one would show. Copies and downloads draw on
// the same serials.
TEST_F(Fetcher, EachPictureHasAPartFileOfItsOwn) {
    testing::write_picture(files_.path() / "a.bmp", 1);
    testing::write_picture(files_.path() / "b.bmp", 2);
    auto f = fetcher();
    PartFile first = f.copy_file((files_.path() / "a.bmp").string());
    PartFile second = f.copy_file((files_.path() / "b.bmp").string());
    PartFile third = f.download(api_.url("/picture"));
    EXPECT_NE(first.path(), second.path());
    EXPECT_NE(second.path(), third.path());
    EXPECT_EQ(read_file(first.path()), read_file(files_.path() / "a.bmp"));
    EXPECT_EQ(read_file(second.path()), read_file(files_.path() / "b.bmp"));
}

TEST_F(Fetcher, QuittingEndsEveryKindOfCall) {
    testing::write_picture(files_.path() / "a.bmp", 1);
    auto f = fetcher();
    // Set after the fetcher is made, so the flag has to be looked at during each call. The
    // addresses and the file are all good, which leaves quitting as the only reason to fail.
    quitting_ = true;
    EXPECT_THROW(f.download(api_.url("/picture")), FetchQuit);
    EXPECT_THROW(f.get_text(api_.url("/answer")), FetchQuit);
    EXPECT_THROW(f.copy_file((files_.path() / "a.bmp").string()), FetchQuit);
    EXPECT_TRUE(left().empty());
}

}  // namespace
}  // namespace wallpaper
