// The picture service as it runs: scripts/serve-pictures.sh starting the real
// nginx on loopback ports, asked over real sockets with libcurl.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/picture_size.h"
#include "tests/support/picture_server.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace wallpaper::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string script = WALLPAPER_SOURCE_DIR "/scripts/serve-pictures.sh";
const std::string edge_script = WALLPAPER_SOURCE_DIR "/tests/service/edge.sh";

struct Answer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// A transport failure (refused connection, certificate not trusted, ...).
struct FetchError : std::runtime_error {
    CURLcode code;
    FetchError(CURLcode c, const std::string& what) : std::runtime_error(what), code(c) {}
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* target) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        static_cast<Answer*>(target)->headers[name] = value;
    }
    return size * count;
}

// One GET (or `method`) on a new connection; the path goes out exactly as
// written.
Answer get(const std::string& url, const std::string& ca_file = {},
           const std::string& method = {}) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    Answer answer;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
    if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
    if (method == "HEAD") {
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    } else if (!method.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) throw FetchError(code, url + ": " + error);
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

using Size = PictureSize;

void write(const fs::path& path, const std::string& bytes) { write_file(path.string(), bytes); }

// Pictures as nginx sees them: the right first bytes, then bytes that make
// each one different.
std::string fake_jpeg(const std::string& mark) { return "\xff\xd8\xff\xe0 jpeg " + mark; }
std::string fake_png(const std::string& mark) { return "\x89PNG\r\n\x1a\n png " + mark; }
std::string fake_gif(const std::string& mark) { return "GIF89a gif " + mark; }
std::string fake_bmp(const std::string& mark) { return "BM bmp " + mark; }

// Pictures as the index reads them, of a given size, with no image data
// (they cannot be scaled): a JPEG's start and frame header, a BMP's header.
std::string jpeg_of_size(unsigned width, unsigned height, const std::string& mark) {
    // A frame header (SOF0): its length, 8 bits, the height and the width.
    std::string s("\xff\xd8\xff\xc0\x00\x11\x08", 7);
    for (unsigned side : {height, width}) s += {char(side >> 8), char(side & 0xff)};
    return s + "\x03 " + mark;
}
std::string bmp_of_size(unsigned width, unsigned height, const std::string& mark) {
    std::string s = "BM";
    s.resize(18, '\0');
    for (unsigned value : {width, height}) {
        for (int b = 0; b < 4; ++b) s += char((value >> (8 * b)) & 0xff);
    }
    return s + " " + mark;
}

// A real photo (ImageMagick), for the scaling host.
void make_photo(const fs::path& path, int width, int height) {
    const std::string command = "convert -size " + std::to_string(width) + "x" +
                                std::to_string(height) + " gradient:orange-navy '" + path.string() +
                                "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// An answer that is not a scaling refused for now (the scaler's rate): such a
// request is asked again after the time the refusal names, for up to a minute.
Answer get_unrefused(const std::string& url, const std::string& method = {}) {
    Answer answer;
    for (int i = 0; i < 60; ++i) {
        answer = get(url, {}, method);
        if (answer.status != 503 || answer.header("retry-after") != "1") break;
        std::this_thread::sleep_for(1s);
    }
    return answer;
}

// A shell command that must succeed.
void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

const std::vector<std::string> categories = {"yingshi", "suiji", "nvsheng", "fengjing", "erciyuan"};

// scripts/serve-pictures.sh (or another script) as a child process, stopped
// as Ctrl+C would.
class Service {
public:
    Service(const std::vector<std::string>& arguments, const fs::path& log,
            const std::string& program = script) {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int failed =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed) throw std::runtime_error("cannot start " + program);
    }

    pid_t pid() const { return pid_; }
    ~Service() { stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The exit status once the script has ended, waiting up to `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    bool running() { return !wait_exit(0ms).has_value(); }

    // Stops it as Ctrl+C does; true if it ended within `timeout`.
    bool interrupt(std::chrono::milliseconds timeout) {
        if (pid_ > 0) kill(pid_, SIGINT);
        return wait_exit(timeout).has_value();
    }

    void stop() {
        if (pid_ <= 0) return;
        if (interrupt(10s)) return;
        kill(pid_, SIGTERM);
        if (!wait_exit(10s)) {
            kill(pid_, SIGKILL);
            wait_exit(5s);
        }
    }

private:
    pid_t pid_ = 0;
    int status_ = -1;
};

// A loopback port that is free now, as the system hands it out.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

struct Ports {
    int http = 0;
    int https = 0;  // 0: HTTP only
    std::string http_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http) + path;
    }
    std::string https_url(const std::string& path) const {
        return "https://localhost:" + std::to_string(https) + path;
    }
};

// serve-pictures.sh with `arguments` on free ports, once it answers on them
// (HTTPS too when `ca_file` is given, with the certificate in `arguments`).
// Another process may take a port before nginx binds it: then it tries again
// with others. Throws with the script's output if it never starts.
std::unique_ptr<Service> start_service(const std::vector<std::string>& arguments,
                                       const std::string& ca_file, const fs::path& log,
                                       Ports& ports) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        ports.http = free_port();
        std::vector<std::string> all = arguments;
        all.insert(all.end(),
                   {"--address", "127.0.0.1", "--http-port", std::to_string(ports.http)});
        if (!ca_file.empty()) {
            ports.https = free_port();
            all.insert(all.end(), {"--https-port", std::to_string(ports.https)});
        }
        auto service = std::make_unique<Service>(all, log);
        const bool up = eventually(
            [&] {
                if (!service->running()) return true;
                try {
                    get(ports.http_url("/"));
                    if (!ca_file.empty()) get(ports.https_url("/"), ca_file);
                    return true;
                } catch (const FetchError&) {
                    std::this_thread::sleep_for(50ms);
                    return false;
                }
            },
            20s);
        if (up && service->running()) return service;
    }
    throw std::runtime_error("serve-pictures.sh did not start:\n" + read_file(log));
}

class PictureService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // nginx's workers may run as another user (nobody, when started as
        // root): they must be able to read the pictures.
        fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        const TestPki pki = make_test_pki();
        write(dir_->path() / "ca.pem", pki.ca_cert_pem);
        write(dir_->path() / "cert.pem", pki.localhost_cert_pem);
        write(dir_->path() / "key.pem", pki.localhost_key_pem);
        fs::create_directories(root());
        try {
            service_ = start_service({"--pictures", root().string(), "--cert",
                                      (dir_->path() / "cert.pem").string(), "--key",
                                      (dir_->path() / "key.pem").string(), "--access-log",
                                      access_log().string()},
                                     ca_file(), dir_->path() / "service.log", ports_)
                           .release();
        } catch (const std::exception& e) {
            startup_failure_ = e.what();
        }
    }

    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(startup_failure_.empty()) << startup_failure_;
        // Each test starts from empty category folders.
        for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
        for (const auto& category : categories) fs::create_directories(root() / category);
    }

    static fs::path root() { return dir_->path() / "pictures"; }
    static fs::path access_log() { return dir_->path() / "access.log"; }

    // Pictures added or removed count within this time (README).
    static constexpr auto promised_time = 3s;
    // Waits until changes to the folders have counted.
    static void settle() { std::this_thread::sleep_for(promised_time); }
    static std::string ca_file() { return (dir_->path() / "ca.pem").string(); }
    static std::string log() { return read_file(dir_->path() / "service.log"); }

    // The bytes of every file in a folder.
    static std::set<std::string> contents(const fs::path& folder) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) found.insert(read_file(entry.path()));
        }
        return found;
    }

    static Answer get_a(const std::string& category) {
        return get(http_url("/api/" + category + "/img.php"));
    }
    static Answer get_c() { return get(https_url("/img/acg.php"), ca_file()); }
    // Host B's answer; a scaling refused for now (the scaler's rate, shared by
    // the tests one after another) is asked again after the time it names.
    static Answer get_b(const std::string& path) { return get_unrefused(http_url(path)); }

    static std::string http_url(const std::string& path) { return ports_.http_url(path); }
    static std::string https_url(const std::string& path) { return ports_.https_url(path); }

    static inline TempDir* dir_ = nullptr;
    static inline Service* service_ = nullptr;
    static inline Ports ports_;
    static inline std::string startup_failure_;
};

struct Endpoint {
    std::string name;
    std::string folder;
    std::string path;  // empty: host C, over HTTPS
};

const std::vector<Endpoint> byte_for_byte_endpoints = {
    {"host A, 影视", "yingshi", "/api/yingshi/img.php"},
    {"host A, 女神", "nvsheng", "/api/nvsheng/img.php"},
    {"host A, 风景", "fengjing", "/api/fengjing/img.php"},
    {"host C, 二次元", "erciyuan", ""},
};

TEST_F(PictureService, EachEndpointAnswersAPictureOfItsOwnFolder) {
    // Every folder holds one picture of each kind, marked with its name.
    for (const auto& category : categories) {
        write(root() / category / "a.jpg", fake_jpeg(category));
        write(root() / category / "b.PNG", fake_png(category));
        write(root() / category / "c.gif", fake_gif(category));
        write(root() / category / "d.bmp", fake_bmp(category));
    }
    settle();
    for (const auto& endpoint : byte_for_byte_endpoints) {
        SCOPED_TRACE(endpoint.name);
        const std::set<std::string> own = contents(root() / endpoint.folder);
        std::set<std::string> types;
        for (int i = 0; i < 40; ++i) {
            const Answer answer = endpoint.path.empty() ? get_c() : get(http_url(endpoint.path));
            ASSERT_EQ(answer.status, 200);
            ASSERT_TRUE(own.count(answer.body))
                << "not a picture of " << endpoint.folder << ": " << answer.body;
            const std::string type = answer.header("content-type");
            const char first = answer.body[0];
            const std::string expected = first == '\xff' ? "image/jpeg"
                                         : first == 'G'  ? "image/gif"
                                         : first == 'B'  ? "image/bmp"
                                                         : "image/png";
            EXPECT_EQ(type, expected);
            types.insert(type);
            EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
            EXPECT_EQ(answer.header("cache-control"), "no-store");
            EXPECT_EQ(answer.header("server"), "nginx");  // no version
            EXPECT_EQ(answer.header("etag"), "");
        }
        EXPECT_GE(types.size(), 3u) << "40 calls on four kinds of pictures";
    }
}

TEST_F(PictureService, ThirtyCallsOnThreePicturesGiveAtLeastTwo) {
    for (const char* name : {"one.jpg", "two.jpg", "three.jpg"}) {
        write(root() / "fengjing" / name, fake_jpeg(name));
    }
    settle();
    std::set<std::string> seen;
    for (int i = 0; i < 30; ++i) seen.insert(get_a("fengjing").body);
    EXPECT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), 3u);
}

TEST_F(PictureService, ChoosesOnlyPictureFilesInsideTheRoot) {
    const fs::path folder = root() / "yingshi";
    const std::string picture = fake_jpeg("the only picture");
    write(folder / "picture.jpg", picture);
    // Never to be chosen:
    write(folder / ".hidden.jpg", fake_jpeg("hidden"));
    write(folder / ".png", fake_png("hidden, no name"));
    write(folder / "notes.txt", "notes");
    write(folder / "photo.jpg.txt", fake_jpeg("other extension"));
    write(folder / "noextension", fake_jpeg("no extension"));
    write(folder / "fake.jpg", "<html>not a picture</html>");
    write(folder / "empty.png", "");
    fs::create_directories(folder / "folder.jpg");
    write(folder / "folder.jpg" / "inner.jpg", fake_jpeg("in a subfolder"));
    write(dir_->path() / "outside.jpg", fake_jpeg("outside the root"));
    fs::create_symlink(dir_->path() / "outside.jpg", folder / "outside-link.jpg");
    fs::create_symlink("/etc/passwd", folder / "passwd.jpg");
    fs::create_symlink(folder / "picture.jpg", folder / "inside-link.jpg");
    settle();

    for (int i = 0; i < 40; ++i) {
        const Answer answer = get_a("yingshi");
        ASSERT_EQ(answer.status, 200);
        ASSERT_EQ(answer.body, picture);
    }
}

TEST_F(PictureService, EmptyMissingOrLinkedFolderAnswers404) {
    auto expect_404 = [](const std::string& what) {
        SCOPED_TRACE(what);
        settle();
        const Answer a = get_a("nvsheng");
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.header("content-type").find("image/"), std::string::npos);
        const Answer c = get_c();
        EXPECT_EQ(c.status, 404);
        const Answer b = get(http_url("/1920/1080/"));
        EXPECT_EQ(b.status, 404);
    };
    expect_404("empty folders");

    for (const auto& category : {"nvsheng", "erciyuan", "suiji"}) {
        write(root() / category / ".hidden.jpg", fake_jpeg("hidden"));
        write(root() / category / "readme.txt", "text");
    }
    expect_404("only hidden and other files");

    for (const auto& category : {"nvsheng", "erciyuan", "suiji"}) fs::remove_all(root() / category);
    expect_404("missing folders");

    // A category folder that is a link leads out of the root.
    const fs::path elsewhere = dir_->path() / "elsewhere";
    fs::create_directories(elsewhere);
    make_photo(elsewhere / "photo.jpg", 2000, 1200);
    write(elsewhere / "p.jpg", fake_jpeg("elsewhere"));
    for (const auto& category : {"nvsheng", "erciyuan", "suiji"}) {
        fs::create_directory_symlink(elsewhere, root() / category);
    }
    expect_404("folders linked from outside");
    fs::remove_all(elsewhere);
}

TEST_F(PictureService, PicturesAddedOrRemovedCountWithinThreeSeconds) {
    settle();
    EXPECT_EQ(get_c().status, 404);
    // Polls until `expected` answers, for at most the promised time after
    // the change; false if it did not.
    auto within_promised_time = [](const std::function<bool(const Answer&)>& expected) {
        const auto deadline = std::chrono::steady_clock::now() + promised_time;
        do {
            if (expected(get_c())) return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    };
    const std::string first = fake_gif("first");
    write(root() / "erciyuan" / "first.gif", first);
    EXPECT_TRUE(within_promised_time([&](const Answer& a) { return a.body == first; }));

    // Copied under a hidden name, then renamed: never served half-written.
    const std::string second = fake_png("second");
    write(root() / "erciyuan" / ".second.png.part", second);
    fs::remove(root() / "erciyuan" / "first.gif");
    EXPECT_TRUE(within_promised_time([](const Answer& a) { return a.status == 404; }));
    fs::rename(root() / "erciyuan" / ".second.png.part", root() / "erciyuan" / "second.png");
    EXPECT_TRUE(within_promised_time([&](const Answer& a) { return a.body == second; }));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(get_c().body, second);

    fs::remove(root() / "erciyuan" / "second.png");
    EXPECT_TRUE(within_promised_time([](const Answer& a) { return a.status == 404; }));
}

// A picture being written in place (a slow copy): the index reads it while it
// is still empty and leaves it out; once whole it counts, although the
// folder's time never moved after the name was made.
TEST_F(PictureService, APictureStillBeingWrittenCountsOnceWhole) {
    const fs::path late = root() / "erciyuan" / "late.gif";
    write(late, "");
    settle();  // read, and read again a second later: still empty
    EXPECT_EQ(get_c().status, 404);
    const std::string whole = fake_gif("late");
    {
        std::ofstream in_place(late, std::ios::binary | std::ios::in | std::ios::out);
        in_place << whole;
    }
    EXPECT_TRUE(eventually([&] { return get_c().body == whole; }, 30s));
}

TEST_F(PictureService, OtherPathsAnswer404AndNeverReachAFile) {
    // Files that only a fault could send: in the root, beside it, elsewhere.
    const std::string in_root = fake_jpeg("in the root, in no category");
    write(root() / "secret.jpg", in_root);
    write(dir_->path() / "beside.jpg", fake_jpeg("beside the root"));
    write(root() / "yingshi" / "a.jpg", fake_jpeg("yingshi a"));
    write(root() / "erciyuan" / "e.jpg", fake_jpeg("erciyuan e"));
    const std::set<std::string> yingshi = contents(root() / "yingshi");
    settle();

    const std::vector<std::string> not_found = {
        "/",
        "/secret.jpg",
        "/yingshi/",
        "/yingshi/a.jpg",
        "/api/yingshi/",
        "/api/yingshi/a.jpg",
        "/api/suiji/img.php",
        "/api/erciyuan/img.php",
        "/api/YINGSHI/img.php",
        "/api/yingshi/img.php/",
        "/api/yingshi/img.phpx",
        "/api/%2e%2e/img.php",
        "/api/%2e%2e/secret.jpg",
        "/api/../secret.jpg",
        "/api/yingshi/../../secret.jpg",
        "/api/%2e%2e%2f%2e%2e%2fbeside.jpg/img.php",
        "/api/..%2fyingshi/img.php",
        "/%2e%2e/beside.jpg",
        "/..%2fbeside.jpg",
        "/.picture/file.jpg",
        "/.picture/scaled.jpg",
        "/%2epicture/file.jpg",
        "/img/acg.php",  // host C is not on the HTTP port
        "/img/acg.php/",
        "/1920/1080",
        "/1920/1080/x",
        "/-1/1080/",
        "/0/0/",
        "/15/1080/",
        "/1920/4097/",
        "/99999/1080/",
        "/1920/1080/../../secret.jpg",
        "/etc/passwd",
        // The stable URLs answer only in the redirect mode.
        "/p/yingshi/a.jpg",
        "/s/1920/1080/a.jpg",
    };
    for (const auto& path : not_found) {
        SCOPED_TRACE(path);
        const Answer answer = get(http_url(path));
        // nginx itself refuses a path that climbs above "/" (400).
        EXPECT_TRUE(answer.status == 404 || answer.status == 400) << answer.status;
        EXPECT_EQ(answer.body.find("jpeg"), std::string::npos) << answer.body;
    }
    for (const auto& path :
         {"/", "/img/", "/img/acg.php/", "/api/yingshi/img.php", "/img/%2e%2e/secret.jpg"}) {
        SCOPED_TRACE(std::string("https ") + path);
        const Answer answer = get(https_url(path), ca_file());
        EXPECT_TRUE(answer.status == 404 || answer.status == 400) << answer.status;
        EXPECT_EQ(answer.body.find("jpeg"), std::string::npos) << answer.body;
    }

    // Query strings change nothing: the answer is a picture of the folder.
    for (const std::string& query : std::vector<std::string>{
             "?file=../secret.jpg", "?../../secret.jpg", "?%2e%2e/secret.jpg", "?path=/etc/passwd",
             "?a=1&a=2&&=", "?category=erciyuan", "?%00", "?" + std::string(2000, 'x')}) {
        SCOPED_TRACE(query);
        const Answer answer = get(http_url("/api/yingshi/img.php" + query));
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(yingshi.count(answer.body)) << answer.body;
    }
}

TEST_F(PictureService, HostBScalesAndCropsToExactlyTheAskedSize) {
    make_photo(root() / "suiji" / "wide.jpg", 2000, 1350);
    make_photo(root() / "suiji" / "tall.png", 1100, 1950);
    write(root() / "suiji" / "fake.jpg", "not a picture");
    settle();
    const std::vector<Size> sizes = {
        {1920, 1080}, {1080, 1920}, {800, 600}, {16, 16}, {1600, 1350}};
    for (const Size& size : sizes) {
        const std::string path =
            "/" + std::to_string(size.width) + "/" + std::to_string(size.height) + "/";
        SCOPED_TRACE(path);
        for (int i = 0; i < 2; ++i) {
            const Answer answer = get_b(path);
            ASSERT_EQ(answer.status, 200) << answer.body;
            const auto got = picture_size(answer.body);
            ASSERT_TRUE(got) << "not a JPEG or PNG";
            EXPECT_EQ(got->width, size.width);
            EXPECT_EQ(got->height, size.height);
            EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
            EXPECT_EQ(answer.header("cache-control"), "no-store");
            const std::string type = answer.header("content-type");
            EXPECT_TRUE(type == "image/jpeg" || type == "image/png") << type;
        }
    }
}

TEST_F(PictureService, HostBCropsAPhotoSmallerThanAskedToTheAskedProportions) {
    make_photo(root() / "suiji" / "small.jpg", 400, 300);
    settle();
    const Answer answer = get_b("/1920/1080/");
    ASSERT_EQ(answer.status, 200);
    const auto got = picture_size(answer.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 400u);
    EXPECT_EQ(got->height, 225u);
}

TEST_F(PictureService, HostBSendsAPhotoOfExactlyTheAskedSizeAsItIs) {
    // libgd cannot read BMP: only a BMP of the very size asked can answer.
    make_photo(root() / "suiji" / "exact.bmp", 1920, 1080);
    make_photo(root() / "suiji" / "other.bmp", 800, 600);
    settle();
    const std::string exact = read_file(root() / "suiji" / "exact.bmp");
    const std::string other = read_file(root() / "suiji" / "other.bmp");
    for (int i = 0; i < 5; ++i) {
        const Answer answer = get_b("/1920/1080/");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, exact);
        EXPECT_EQ(answer.header("content-type"), "image/bmp");
    }
    EXPECT_EQ(get_b("/800/600/").body, other);
    EXPECT_EQ(get(http_url("/640/480/")).status, 404);
}

TEST_F(PictureService, HttpsVerifiesAgainstTheTestCaOnly) {
    write(root() / "erciyuan" / "e.png", fake_png("erciyuan"));
    settle();
    EXPECT_EQ(get_c().status, 200);
    EXPECT_EQ(get_c().header("strict-transport-security"), "max-age=63072000");
    try {
        get(https_url("/img/acg.php"));  // the system's trusted roots only
        ADD_FAILURE() << "the test CA's certificate was accepted without the CA";
    } catch (const FetchError& e) {
        EXPECT_EQ(e.code, CURLE_PEER_FAILED_VERIFICATION) << e.what();
    }
    // Plain HTTP on the HTTPS port is refused too.
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(ports_.https) + "/img/acg.php").status, 400);
}

// The processes under `parent`, by their parent process id.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const auto end = stat.rfind(')');
        if (end == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The nginx processes the script started: master, workers, cache helpers.
std::vector<pid_t> nginx_processes(pid_t script) {
    std::vector<pid_t> found;
    for (pid_t master : children_of(script)) {
        found.push_back(master);
        for (pid_t child : children_of(master)) found.push_back(child);
    }
    return found;
}

// A number from a /proc/<pid> file ("syscr: 12", "VmHWM:   2048 kB"); 0 if missing.
long proc_number(pid_t pid, const std::string& file, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

// Read calls made so far by all of nginx's processes.
long nginx_reads(pid_t script) {
    long total = 0;
    for (pid_t pid : nginx_processes(script)) total += proc_number(pid, "io", "syscr:");
    return total;
}

// The highest peak resident set of nginx's processes, in KiB.
long nginx_peak_kib(pid_t script) {
    long peak = 0;
    for (pid_t pid : nginx_processes(script)) {
        peak = std::max(peak, proc_number(pid, "status", "VmHWM:"));
    }
    return peak;
}

std::size_t count_lines_with(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) count += line.find(text) != std::string::npos;
    return count;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(PictureService, AFolderOf20000PicturesAnswersAsFastAsOneOf10) {
    // Hard links to one small picture: 20,000 names made in a fraction of a
    // second (the index still reads each name's file once).
    const fs::path source = dir_->path() / "small.jpg";
    const std::string picture = fake_jpeg("linked");
    write(source, picture);
    for (int i = 0; i < 20000; ++i) {
        fs::create_hard_link(source, root() / "yingshi" / ("p" + std::to_string(i) + ".jpg"));
    }
    for (int i = 0; i < 10; ++i) {
        fs::create_hard_link(source, root() / "fengjing" / ("p" + std::to_string(i) + ".jpg"));
    }
    // The index reads one folder after the other: both counted, on a busy
    // machine too.
    ASSERT_TRUE(eventually(
        [] { return get_a("yingshi").status == 200 && get_a("fengjing").status == 200; }, 120s));
    settle();
    auto seconds_for = [&picture](const std::string& category) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i) {
            const Answer answer = get_a(category);
            EXPECT_EQ(answer.body, picture);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Rounds take turns, so that the machine's other load falls on both; the
    // median round decides.
    std::vector<double> ratios;
    for (int round = 0; round < 7; ++round) {
        const double small = seconds_for("fengjing");
        const double large = seconds_for("yingshi");
        ratios.push_back(large / small);
    }
    std::sort(ratios.begin(), ratios.end());
    // Reading the folder on every request made this hundreds of times slower.
    EXPECT_LT(ratios[3], 2.0) << "20,000 pictures take " << ratios[3] << " times as long as 10";
}

TEST_F(PictureService, HostBWhereNothingFitsReadsFewFilesAndKeepsItsMemory) {
    // 2,000 photos smaller than asked, and one that gives the widest crop.
    const fs::path source = dir_->path() / "small-photo.jpg";
    make_photo(source, 64, 48);
    for (int i = 0; i < 2000; ++i) {
        fs::create_hard_link(source, root() / "suiji" / ("s" + std::to_string(i) + ".jpg"));
    }
    make_photo(root() / "suiji" / "widest.jpg", 200, 100);
    settle();
    // Once the index holds the widest photo as well as the small ones.
    ASSERT_TRUE(eventually(
        [] {
            const Answer answer = get_b("/4096/4096/");
            const auto size = picture_size(answer.body);
            return answer.status == 200 && size && size->width == 100;
        },
        20s));

    const pid_t script = service_->pid();
    const long reads_before = nginx_reads(script);
    const long peak_before = nginx_peak_kib(script);
    const int requests = 20;
    for (int i = 0; i < requests; ++i) {
        const Answer answer = get_b("/4096/4096/");
        ASSERT_EQ(answer.status, 200);
        const auto size = picture_size(answer.body);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 100u);
        EXPECT_EQ(size->height, 100u);
    }
    const double reads = double(nginx_reads(script) - reads_before) / requests;
    // Looking for a photo by reading the head of each came to 2,000 reads a
    // request, and 64 KiB of memory for each photo looked at.
    EXPECT_LT(reads, 50) << "read calls per request";
    EXPECT_LT(nginx_peak_kib(script) - peak_before, 16 * 1024) << "KiB more at the peak";
}

// A JPEG with these segments after its start: an Exif segment of 64 KiB (the
// most one segment holds) and an XMP one of 6 KiB, so that the frame header
// lies 70 KiB in, as in many camera photos.
std::string with_large_metadata(const std::string& jpeg) {
    auto segment = [](char marker, const std::string& tag, std::size_t length) {
        std::string s = {'\xff', marker, char(length >> 8), char(length & 0xff)};
        s += tag;
        s.resize(2 + length, '\0');
        return s;
    };
    return jpeg.substr(0, 2) + segment('\xe1', std::string("Exif\0\0", 6), 65535) +
           segment('\xe1', "http://ns.adobe.com/xap/1.0/", 6 * 1024) + jpeg.substr(2);
}

TEST_F(PictureService, HostBReadsTheSizeOfAJpegWithA70KiBExifSegment) {
    make_photo(dir_->path() / "plain.jpg", 1920, 1080);
    const std::string photo = with_large_metadata(read_file(dir_->path() / "plain.jpg"));
    ASSERT_GT(photo.size(), 70u * 1024);
    write(root() / "suiji" / "camera.jpg", photo);
    settle();
    // Of the asked size: sent as it is.
    const Answer exact = get_b("/1920/1080/");
    ASSERT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body, photo);
    // Scaled.
    const Answer scaled = get_b("/800/600/");
    ASSERT_EQ(scaled.status, 200);
    const auto size = picture_size(scaled.body);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 800u);
    EXPECT_EQ(size->height, 600u);
}

TEST_F(PictureService, HostBScalesAPhotoOncePerSizeWhileItIsUnchanged) {
    make_photo(root() / "suiji" / "once.jpg", 1200, 900);
    settle();
    // The scaler's own requests, one per scaling, in the access log (not
    // those it refused for its rate).
    auto scalings = [] {
        return count_lines_with(access_log(),
                                "GET /suiji/once.jpg?width=1000&height=700 HTTP/1.0\" 200 ");
    };
    const Answer first = get_b("/1000/700/");
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(eventually([&] { return scalings() == 1; }, 5s)) << scalings();
    for (int i = 0; i < 3; ++i) {
        const Answer again = get_b("/1000/700/");
        ASSERT_EQ(again.status, 200);
        EXPECT_EQ(again.body, first.body);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scalings(), 1u) << "scaled again";

    // Another size is another scaling; a changed photo is scaled anew.
    EXPECT_EQ(get_b("/1000/600/").status, 200);
    make_photo(root() / "suiji" / "once.jpg", 1200, 800);
    const Answer changed = get_b("/1000/700/");
    ASSERT_EQ(changed.status, 200);
    EXPECT_NE(changed.body, first.body);
    EXPECT_TRUE(eventually([&] { return scalings() == 2; }, 5s)) << scalings();
}

// The service in its redirect mode, and optionally a caching edge in front of
// it (tests/service/edge.sh, a second nginx with proxy_cache), as a CDN
// would stand, in a folder of their own with the pictures in `pictures()`.
class RedirectSetup {
public:
    RedirectSetup() {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        for (const auto& category : categories) fs::create_directories(pictures() / category);
    }

    fs::path pictures() const { return dir_.path() / "pictures"; }
    fs::path origin_log() const { return dir_.path() / "origin.log"; }
    fs::path edge_log() const { return dir_.path() / "edge.log"; }

    void start(bool with_edge) {
        origin_service_ = start_service({"--pictures", pictures().string(), "--redirect", "/",
                                         "--access-log", origin_log().string()},
                                        "", dir_.path() / "service.log", origin);
        if (with_edge) {
            ASSERT_TRUE(eventually(
                [&] {
                    front.http = free_port();
                    edge_ = std::make_unique<Service>(
                        std::vector<std::string>{"--origin-http", std::to_string(origin.http),
                                                 "--http-port", std::to_string(front.http), "--log",
                                                 edge_log().string()},
                        dir_.path() / "edge-nginx.log", edge_script);
                    return eventually(
                        [&] {
                            try {
                                get(front.http_url("/"));
                                return true;
                            } catch (const FetchError&) {
                                std::this_thread::sleep_for(50ms);
                                return false;
                            }
                        },
                        10s);
                },
                40s))
                << read_file(dir_.path() / "edge-nginx.log");
        }
        std::this_thread::sleep_for(3s);  // the index counts within three seconds
    }

    Ports origin;
    Ports front;

private:
    TempDir dir_;
    std::unique_ptr<Service> origin_service_;
    std::unique_ptr<Service> edge_;
};

TEST_F(PictureService, AFileRewrittenInPlaceIsSeenByItsNextChoice) {
    const fs::path folder = root() / "erciyuan";
    write(folder / "a.jpg", fake_jpeg("first"));
    settle();
    EXPECT_EQ(get_c().body, fake_jpeg("first"));
    const auto folder_time = fs::last_write_time(folder);

    // Rewritten in place (same inode, the folder's time unchanged): sent at
    // once, with the type of what it now holds.
    const std::string second = fake_png("second, a PNG under a .jpg name");
    write(folder / "a.jpg", second);
    ASSERT_EQ(fs::last_write_time(folder), folder_time);
    for (int i = 0; i < 5; ++i) {
        const Answer answer = get_c();
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, second);
        EXPECT_EQ(answer.header("content-type"), "image/png");
    }
    // Rewritten into something that is no picture: never sent.
    write(folder / "a.jpg", "<html>no picture now</html>");
    ASSERT_EQ(fs::last_write_time(folder), folder_time);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_c().status, 404);
    // And back: found again, though its folder never changed.
    write(folder / "a.jpg", fake_gif("third"));
    EXPECT_TRUE(eventually([] { return get_c().body == fake_gif("third"); }, 5s));
}

TEST_F(PictureService, HostBLeavesOutPhotosTooLargeToScale) {
    // Larger than the scaler's buffer (32 MB): libgd would never see it.
    std::string huge = jpeg_of_size(4000, 3000, "huge");
    huge.resize(33 * 1024 * 1024, '\0');
    write(root() / "suiji" / "huge.jpg", huge);
    // More pixels than the scaler decodes (24 MP), in a small file.
    write(root() / "suiji" / "giant.jpg", jpeg_of_size(8000, 6000, "giant"));
    settle();
    EXPECT_EQ(get(http_url("/1920/1080/")).status, 404);
    EXPECT_EQ(get(http_url("/800/600/")).status, 404);
    make_photo(root() / "suiji" / "fine.jpg", 2000, 1200);
    ASSERT_TRUE(eventually([] { return get_b("/1920/1080/").status == 200; }, 20s));
    for (int i = 0; i < 10; ++i) {
        const Answer answer = get_b(i % 2 ? "/800/600/" : "/1920/1080/");
        ASSERT_EQ(answer.status, 200);
        ASSERT_TRUE(picture_size(answer.body));
    }
    // One line in the log, not one per reading of the folder.
    auto told = [] {
        std::size_t n = 0;
        for (const auto& line : lines_of(dir_->path() / "service.log")) {
            n += line.find("huge.jpg is left out") != std::string::npos;
        }
        return n;
    };
    EXPECT_EQ(told(), 1u) << log();
    EXPECT_EQ(count_lines_with(dir_->path() / "service.log", "giant.jpg is left out"), 1u) << log();
    // Hosts A and C send files of any size.
    fs::rename(root() / "suiji" / "huge.jpg", root() / "fengjing" / "huge.jpg");
    settle();
    EXPECT_EQ(get_a("fengjing").body.size(), huge.size());
}

TEST_F(PictureService, APictureMadeReadableAfterIndexingIsServedWithinTheRecheckBound) {
    const fs::path late = root() / "fengjing" / "late.png";
    write(late, fake_png("late"));
    // A name with a line break, no picture: its log line stays one line.
    write(root() / "fengjing" / "two\nlines.jpg", "no picture");
    fs::permissions(late, fs::perms::none);  // no worker may open it, whoever it runs as
    auto told = [] {
        return count_lines_with(dir_->path() / "service.log", "late.png is left out");
    };
    ASSERT_TRUE(eventually([&] { return told() == 1; }, 20s)) << log();
    EXPECT_EQ(get_a("fengjing").status, 404);
    // The folder read again while it is still closed: no second line.
    write(root() / "fengjing" / "open.png", fake_png("open"));
    ASSERT_TRUE(eventually([] { return get_a("fengjing").body == fake_png("open"); }, 20s));
    fs::remove(root() / "fengjing" / "open.png");
    ASSERT_TRUE(eventually([] { return get_a("fengjing").status == 404; }, 20s));
    EXPECT_EQ(told(), 1u) << log();
    EXPECT_EQ(count_lines_with(dir_->path() / "service.log", "two\\x0alines.jpg is left out"), 1u)
        << log();
    for (const auto& line : lines_of(dir_->path() / "service.log")) {
        EXPECT_NE(line.rfind("lines.jpg", 0), 0u) << line;
    }

    // Made readable: its folder's times stay as they were, yet it is served
    // once it is tried again (every 5 s, found at the next look).
    fs::permissions(late, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([] { return get_a("fengjing").body == fake_png("late"); }, 30s));
    std::cout << "served "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s after it was made readable\n";
}

TEST_F(PictureService, OnlyGetAndHeadAreAnswered) {
    write(root() / "yingshi" / "a.jpg", fake_jpeg("a"));
    make_photo(root() / "suiji" / "photo.jpg", 2000, 1200);
    ASSERT_TRUE(eventually([] { return get_a("yingshi").status == 200; }, 20s));
    ASSERT_TRUE(eventually([] { return get_b("/1920/1080/").status == 200; }, 20s));
    for (const std::string path : {"/api/yingshi/img.php", "/1920/1080/", "/800/600/"}) {
        for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
            SCOPED_TRACE(method + " " + path);
            const Answer answer = get(http_url(path), {}, method);
            EXPECT_EQ(answer.status, 405);
            EXPECT_EQ(answer.header("allow"), "GET, HEAD");
            EXPECT_EQ(answer.header("cache-control"), "no-store");
        }
    }
    EXPECT_EQ(get_unrefused(http_url("/1920/1080/"), "HEAD").status, 200);
}

TEST_F(PictureService, AChangeHiddenFromTheFoldersModificationTimeStillCounts) {
    const fs::path folder = root() / "nvsheng";
    write(folder / "first.jpg", fake_jpeg("first"));
    ASSERT_TRUE(eventually([] { return get_a("nvsheng").body == fake_jpeg("first"); }, 20s));
    settle();
    // Removed and replaced, then the folder's time set back to what it was,
    // as a server whose clock lags or a coarse clock would leave it: its
    // change time still moves.
    const auto folder_time = fs::last_write_time(folder);
    fs::remove(folder / "first.jpg");
    write(folder / "second.jpg", fake_jpeg("second"));
    fs::last_write_time(folder, folder_time);
    EXPECT_TRUE(eventually([] { return get_a("nvsheng").body == fake_jpeg("second"); }, 10s));
}

TEST_F(PictureService, AfterAReloadOneWriterKeepsTheIndex) {
    write(root() / "nvsheng" / "before.jpg", fake_jpeg("before"));
    ASSERT_TRUE(eventually([] { return get_a("nvsheng").body == fake_jpeg("before"); }, 20s));
    // The main nginx (not the scaler's), reloaded as systemctl reload does.
    pid_t master = 0;
    for (pid_t pid : children_of(service_->pid())) {
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("nginx.conf") !=
            std::string::npos) {
            master = pid;
        }
    }
    ASSERT_GT(master, 0);
    const auto workers_before = children_of(master);
    ASSERT_EQ(kill(master, SIGHUP), 0);
    // The old workers go, the new ones answer from the index as it was.
    ASSERT_TRUE(eventually(
        [&] {
            for (pid_t old : workers_before) {
                if (kill(old, 0) == 0) return false;
            }
            return true;
        },
        30s));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(get_a("nvsheng").body, fake_jpeg("before"));
    // The new writer took over: a change counts.
    fs::remove(root() / "nvsheng" / "before.jpg");
    write(root() / "nvsheng" / "after.jpg", fake_jpeg("after"));
    EXPECT_TRUE(eventually([] { return get_a("nvsheng").body == fake_jpeg("after"); }, 15s));
    EXPECT_EQ(log().find("cannot index"), std::string::npos) << log();
    EXPECT_EQ(log().find("reading the picture folders failed"), std::string::npos) << log();
}

// The redirect mode behind a caching edge.
TEST(RedirectMode, AfterWarmUpTheOriginSendsOnlyRedirectsAndTheEdgeTheBytes) {
    RedirectSetup setup;
    const fs::path pictures = setup.pictures();
    for (const char* name : {"one.jpg", "two.png", "three 三.jpg"}) {
        write(pictures / "yingshi" / name, name[1] == 'w' ? fake_png(name) : fake_jpeg(name));
    }
    make_photo(pictures / "suiji" / "large 大.jpg", 2000, 1200);  // scaled
    make_photo(pictures / "suiji" / "exact.png", 1920, 1080);     // sent as it is
    const std::set<std::string> yingshi = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(pictures / "yingshi")) {
            found.insert(read_file(entry.path()));
        }
        return found;
    }();

    const fs::path origin_log = setup.origin_log();
    const fs::path edge_log = setup.edge_log();
    setup.start(true);
    const Ports& origin = setup.origin;
    const Ports& front = setup.front;

    // One choice through the edge, followed: the redirect, then the picture.
    std::set<std::string> locations;
    auto choose = [&](const std::string& path) {
        const Answer redirect = get(front.http_url(path));
        EXPECT_EQ(redirect.status, 302) << path;
        EXPECT_EQ(redirect.header("cache-control"), "no-store");
        const std::string location = redirect.header("location");
        EXPECT_TRUE(location.rfind("/p/", 0) == 0 || location.rfind("/s/", 0) == 0) << location;
        locations.insert(location);
        const Answer picture = get(front.http_url(location));
        EXPECT_EQ(picture.status, 200) << location;
        EXPECT_EQ(picture.header("cache-control"), "public, max-age=31536000, immutable");
        return picture;
    };
    auto choose_both = [&] {
        EXPECT_TRUE(yingshi.count(choose("/api/yingshi/img.php").body));
        const auto size = picture_size(choose("/1920/1080/").body);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 1920u);
        EXPECT_EQ(size->height, 1080u);
    };
    // Warm-up: until every picture's stable URL has been asked once.
    for (int i = 0; i < 200 && locations.size() < 5; ++i) choose_both();
    ASSERT_EQ(locations.size(), 5u);
    // Lines of the last requests may still be on their way to the logs.
    std::this_thread::sleep_for(300ms);
    const std::size_t origin_before = lines_of(origin_log).size();
    const std::size_t edge_before = lines_of(edge_log).size();

    for (int i = 0; i < 20; ++i) choose_both();
    ASSERT_TRUE(eventually([&] { return lines_of(edge_log).size() >= edge_before + 80; }, 5s));
    std::this_thread::sleep_for(300ms);
    const auto origin_lines = lines_of(origin_log);
    ASSERT_EQ(origin_lines.size(), origin_before + 40) << "the origin saw more than the choices";
    for (std::size_t i = origin_before; i < origin_lines.size(); ++i) {
        EXPECT_NE(origin_lines[i].find("\" 302 "), std::string::npos) << origin_lines[i];
    }
    const auto edge_lines = lines_of(edge_log);
    std::size_t hits = 0;
    for (std::size_t i = edge_before; i < edge_lines.size(); ++i) {
        const std::string& line = edge_lines[i];
        if (line.find(" /p/") != std::string::npos || line.find(" /s/") != std::string::npos) {
            EXPECT_EQ(line.rfind("200 HIT ", 0), 0u) << line;
            ++hits;
        }
    }
    EXPECT_EQ(hits, 40u);

    // The stable URLs send only what a choice could: no hidden, linked or
    // other files, nothing outside the categories, nothing enlarged.
    write(pictures / "yingshi" / ".hidden.jpg", fake_jpeg("hidden"));
    write(pictures / "yingshi" / "notes", fake_jpeg("no extension"));
    write(pictures / "yingshi" / "fake.jpg", "<html>not a picture</html>");
    fs::create_symlink(pictures / "yingshi" / "one.jpg", pictures / "yingshi" / "link.jpg");
    write(pictures / "elsewhere.jpg", fake_jpeg("in no category"));
    for (const std::string path :
         {"/p/yingshi/.hidden.jpg", "/p/yingshi/notes%00.jpg", "/p/yingshi/fake.jpg",
          "/p/yingshi/link.jpg", "/p/yingshi/missing.jpg", "/p/elsewhere.jpg",
          "/p/yingshi/%2e%2e%2felsewhere.jpg", "/p/other/one.jpg",
          "/s/2001/1200/large%20%E5%A4%A7.jpg", "/s/0/10/large%20%E5%A4%A7.jpg",
          "/s/1920/1080/..%2fyingshi%2fone.jpg"}) {
        SCOPED_TRACE(path);
        const Answer answer = get(origin.http_url(path));
        EXPECT_TRUE(answer.status == 404 || answer.status == 400) << answer.status;
        EXPECT_EQ(answer.header("cache-control"), "no-store");
    }
    const Answer one = get(origin.http_url("/p/yingshi/one.jpg"));
    ASSERT_EQ(one.status, 302);
    EXPECT_EQ(get(origin.http_url(one.header("location"))).body, fake_jpeg("one.jpg"));
}

// The location's file name (the last part of its path).
std::string location_name(const std::string& location) {
    const std::string path = location.substr(0, location.find('?'));
    return path.substr(path.rfind('/') + 1);
}

TEST(RedirectMode, TheEdgeKeepsNoErrorUnderAStableUrl) {
    RedirectSetup setup;
    make_photo(setup.pictures() / "suiji" / "photo.jpg", 400, 300);
    // A JPEG's header over no image: libgd refuses it (415).
    write(setup.pictures() / "suiji" / "broken.jpg", jpeg_of_size(2000, 1200, "no image data"));
    setup.start(true);
    auto stable_url = [&](const std::string& path) {
        const Answer redirect = get(setup.origin.http_url(path));
        EXPECT_EQ(redirect.status, 302) << path;
        return redirect.header("location");
    };
    // The edge's log lines for `url`, once it has written `count` of them
    // (it writes a line after its answer has gone).
    auto edge_lines_for = [&](const std::string& url, std::size_t count) {
        std::vector<std::string> found;
        eventually(
            [&] {
                found.clear();
                for (const auto& line : lines_of(setup.edge_log())) {
                    if (line.size() > url.size() &&
                        line.compare(line.size() - url.size(), url.size(), url) == 0) {
                        found.push_back(line.substr(0, line.find(' ', 4)));
                    }
                }
                return found.size() >= count;
            },
            10s);
        return found;
    };

    const std::string broken = stable_url("/s/800/600/broken.jpg");
    for (int i = 0; i < 2; ++i) {
        const Answer answer = get(setup.front.http_url(broken));
        EXPECT_EQ(answer.status, 415);
        EXPECT_EQ(answer.header("cache-control"), "no-store");
    }
    EXPECT_EQ(edge_lines_for(broken, 2), (std::vector<std::string>{"415 MISS", "415 MISS"}));

    // The scaler's 503: odd sizes past its rate, asked without pause by a few
    // clients (each a size of its own, so that no cache answers). Once they
    // are refused, a size not asked before, through the edge (one that was
    // scaled is kept, and would not reach the scaler again).
    const std::string version = stable_url("/s/64/48/photo.jpg");
    const std::string v = version.substr(version.find('?'));
    std::string target;
    std::size_t target_asked = 0;
    Answer busy;
    {
        std::atomic<bool> stop = false;
        std::atomic<bool> refused = false;
        std::atomic<int> next = 0;
        std::vector<std::thread> flood;
        for (int k = 0; k < 6; ++k) {
            flood.emplace_back([&] {
                while (!stop) {
                    const int n = next++;
                    try {
                        if (get(setup.origin.http_url("/s/" + std::to_string(100 + n % 1800) + "/" +
                                                      std::to_string(40 + n / 1800) + "/photo.jpg" +
                                                      v))
                                .status == 503) {
                            refused = true;
                        }
                    } catch (const FetchError&) {
                    }
                }
            });
        }
        if (eventually([&] { return refused.load(); }, 60s)) {
            for (int attempt = 0; attempt < 20 && busy.status != 503; ++attempt) {
                target = "/s/300/" + std::to_string(200 + attempt) + "/photo.jpg" + v;
                busy = get(setup.front.http_url(target));
                target_asked = 1;
            }
        }
        stop = true;
        for (auto& t : flood) t.join();
    }
    ASSERT_EQ(busy.status, 503) << "the scaler never refused";
    EXPECT_EQ(busy.header("cache-control"), "no-store");
    EXPECT_EQ(busy.header("retry-after"), "1");
    // Once the scaler answers again, the edge asks the origin again.
    Answer picture;
    ASSERT_TRUE(eventually(
        [&] {
            picture = get(setup.front.http_url(target));
            ++target_asked;
            if (picture.status != 503) return true;
            std::this_thread::sleep_for(100ms);  // as the retry-after asks, roughly
            return false;
        },
        30s));
    ASSERT_EQ(picture.status, 200);
    EXPECT_EQ(picture.header("cache-control"), "public, max-age=31536000, immutable");
    const auto size = picture_size(picture.body);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 300u);
    EXPECT_EQ(get(setup.front.http_url(target)).body, picture.body);
    const auto lines = edge_lines_for(target, target_asked + 1);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "503 MISS");
    EXPECT_EQ(lines[lines.size() - 2], "200 MISS");
    EXPECT_EQ(lines[lines.size() - 1], "200 HIT");
}

TEST(RedirectMode, AStableUrlAnswersOnlyUnderTheFilesCurrentVersion) {
    RedirectSetup setup;
    const fs::path one = setup.pictures() / "yingshi" / "one.jpg";
    write(one, fake_jpeg("first"));
    make_photo(setup.pictures() / "suiji" / "large.jpg", 1000, 700);
    setup.start(false);
    const auto& origin = setup.origin;
    const std::string current = get(origin.http_url("/api/yingshi/img.php")).header("location");
    const std::string scaled = get(origin.http_url("/800/600/")).header("location");
    for (const std::string& stable : {current, scaled}) {
        const std::string path = stable.substr(0, stable.find('?'));
        const std::string query = stable.substr(stable.find('?'));
        // Any other query would pass a CDN's cache to the origin.
        for (const std::string& other :
             std::vector<std::string>{"", "?", "?v=", "?v=0-0-0", "?v=made-up", query + "&x=1",
                                      "?x=1&" + query.substr(1), query + "0"}) {
            SCOPED_TRACE(path + other);
            const Answer answer = get(origin.http_url(path + other));
            EXPECT_EQ(answer.status, 302);
            EXPECT_EQ(answer.header("location"), stable);
            EXPECT_EQ(answer.header("cache-control"), "no-store");
        }
        const Answer answer = get(origin.http_url(stable));
        EXPECT_EQ(answer.status, 200) << stable;
        EXPECT_EQ(answer.header("cache-control"), "public, max-age=31536000, immutable");
    }

    // Rewritten in place: its old URL leads to the new version.
    write(one, fake_jpeg("second, longer"));
    const Answer old = get(origin.http_url(current));
    ASSERT_EQ(old.status, 302);
    const std::string next = old.header("location");
    EXPECT_NE(next, current);
    EXPECT_EQ(location_name(next), "one.jpg");
    EXPECT_EQ(get(origin.http_url(next)).body, fake_jpeg("second, longer"));
    EXPECT_EQ(get(origin.http_url("/api/yingshi/img.php")).header("location"), next);
}

TEST(RedirectMode, HostBChoosesAmongPhotosOfManySizesByItsRule) {
    RedirectSetup setup;
    const fs::path suiji = setup.pictures() / "suiji";
    struct Photo {
        unsigned width, height;
        bool bmp;
    };
    std::map<std::string, Photo> photos;
    auto add = [&](const std::string& name, unsigned width, unsigned height, bool bmp) {
        write(suiji / name,
              bmp ? bmp_of_size(width, height, name) : jpeg_of_size(width, height, name));
        photos[name] = {width, height, bmp};
    };
    // 120 sizes, two photos each, from 400x300 to 3137x1609.
    for (unsigned k = 0; k < 120; ++k) {
        const unsigned width = 400 + 23 * k, height = 300 + 11 * k;
        for (int copy = 0; copy < 2; ++copy) {
            add("k" + std::to_string(k) + "-" + std::to_string(copy) + ".jpg", width, height,
                false);
        }
    }
    add("exact.jpg", 1920, 1080, false);
    add("large.bmp", 3000, 2000, true);  // a BMP answers only its own size
    setup.start(false);

    for (const auto& [width, height] : std::vector<std::pair<unsigned, unsigned>>{
             {1920, 1080}, {1366, 768}, {800, 600}, {3000, 2000}}) {
        const std::string asked = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(asked);
        std::set<std::string> fitting, seen;
        for (const auto& [name, p] : photos) {
            if ((p.width == width && p.height == height) ||
                (!p.bmp && p.width >= width && p.height >= height)) {
                fitting.insert(name);
            }
        }
        for (int i = 0; i < 150; ++i) {
            const Answer answer = get(setup.origin.http_url("/" + std::to_string(width) + "/" +
                                                            std::to_string(height) + "/"));
            ASSERT_EQ(answer.status, 302);
            const std::string location = answer.header("location");
            const std::string name = location_name(location);
            ASSERT_TRUE(fitting.count(name)) << location;
            const Photo& p = photos[name];
            const bool exact = p.width == width && p.height == height;
            EXPECT_EQ(location.rfind(exact ? "/p/suiji/"
                                           : "/s/" + std::to_string(width) + "/" +
                                                 std::to_string(height) + "/",
                                     0),
                      0u)
                << location;
            seen.insert(name);
        }
        // Drawn from the whole fitting set, not a part of it.
        EXPECT_GE(seen.size(), std::min<std::size_t>(fitting.size(), 40)) << fitting.size();
        // Both ends of the fitting sizes come up.
        unsigned narrowest = ~0u, widest = 0, seen_narrowest = ~0u, seen_widest = 0;
        for (const auto& name : fitting) {
            narrowest = std::min(narrowest, photos[name].width);
            widest = std::max(widest, photos[name].width);
        }
        for (const auto& name : seen) {
            seen_narrowest = std::min(seen_narrowest, photos[name].width);
            seen_widest = std::max(seen_widest, photos[name].width);
        }
        EXPECT_LE(seen_narrowest, narrowest + (widest - narrowest) / 4);
        EXPECT_GE(seen_widest, widest - (widest - narrowest) / 4);
    }
    // Nothing fits: the widest crop of 4000x100, from the widest photos.
    for (int i = 0; i < 10; ++i) {
        const std::string location = get(setup.origin.http_url("/4000/100/")).header("location");
        EXPECT_EQ(location.rfind("/s/3137/78/k119-", 0), 0u) << location;
    }

    // New sizes are worked out at a bounded rate; the usual size never waits.
    std::map<long, int> statuses;
    for (unsigned i = 0; i < 100; ++i) {
        const Answer answer = get(setup.origin.http_url("/" + std::to_string(500 + i) + "/400/"));
        ++statuses[answer.status];
        if (answer.status == 503) {
            EXPECT_EQ(answer.header("retry-after"), "1");
            EXPECT_EQ(answer.header("cache-control"), "no-store");
        }
        if (i % 10 == 0) {
            EXPECT_EQ(get(setup.origin.http_url("/1920/1080/")).status, 302);
        }
    }
    EXPECT_GT(statuses[503], 0);
    EXPECT_GT(statuses[302], 0);
    EXPECT_EQ(statuses[302] + statuses[503], 100);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(get(setup.origin.http_url("/599/400/")).status, 302);
}

// A folder readable by nginx's workers whoever they run as.
void open_to_all(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

TEST(RedirectMode, OriginsOnCopiesOfOneFolderAnswerEachOthersStableUrls) {
    TempDir dir;
    open_to_all(dir.path());
    const fs::path first = dir.path() / "first";
    for (const auto& category : categories) fs::create_directories(first / category);
    write(first / "yingshi" / "one 一.jpg", fake_jpeg("one"));
    write(first / "yingshi" / "two.png", fake_png("two"));
    make_photo(first / "suiji" / "photo.jpg", 1200, 900);
    make_photo(first / "suiji" / "exact.jpg", 1920, 1080);
    // As two origins would be given the pictures.
    run_command("cp -a '" + first.string() + "' '" + (dir.path() / "copied").string() + "'");
    run_command("rsync -a '" + first.string() + "/' '" + (dir.path() / "synced").string() + "/'");

    struct Origin {
        Ports ports;
        std::unique_ptr<Service> service;
    };
    std::vector<Origin> origins(2);
    const std::vector<std::string> folders = {"copied", "synced"};
    for (std::size_t i = 0; i < origins.size(); ++i) {
        origins[i].service =
            start_service({"--pictures", (dir.path() / folders[i]).string(), "--redirect", "/"}, "",
                          dir.path() / (folders[i] + ".log"), origins[i].ports);
    }
    for (auto& origin : origins) {
        ASSERT_TRUE(eventually(
            [&] { return get(origin.ports.http_url("/api/yingshi/img.php")).status == 302; }, 20s));
    }
    // Every stable URL each origin hands out.
    std::set<std::string> locations;
    for (auto& origin : origins) {
        for (int i = 0; i < 12; ++i) {
            for (const std::string path : {"/api/yingshi/img.php", "/1920/1080/", "/800/600/"}) {
                const Answer choice = get(origin.ports.http_url(path));
                ASSERT_EQ(choice.status, 302) << path;
                locations.insert(choice.header("location"));
            }
        }
    }
    // one, two; exact as it is (1920x1080, which only it fits); exact and
    // photo scaled to 800x600.
    EXPECT_EQ(locations.size(), 5u);
    auto each_origin_sends_each = [&] {
        for (const std::string& location : locations) {
            std::string body;
            for (auto& origin : origins) {
                SCOPED_TRACE(origin.ports.http_url(location));
                // A copy changed in the last seconds is scaled anew each time.
                const Answer answer = get_unrefused(origin.ports.http_url(location));
                EXPECT_EQ(answer.status, 200) << answer.header("location");
                if (body.empty()) body = answer.body;
                EXPECT_TRUE(answer.body == body) << "the origins sent different bytes";
            }
        }
    };
    each_origin_sends_each();

    // The deployment's own step changes the mode and change time of every
    // file, and no version.
    for (const auto& folder : folders)
        run_command("chmod -R a+rX '" + (dir.path() / folder).string() + "'");
    each_origin_sends_each();
}

TEST(RedirectMode, EachPictureHasOneStableUrl) {
    RedirectSetup setup;
    write(setup.pictures() / "yingshi" / "one.jpg", fake_jpeg("one"));
    write(setup.pictures() / "yingshi" / "a b.jpg", fake_jpeg("a b"));
    make_photo(setup.pictures() / "suiji" / "large.jpg", 1000, 700);
    setup.start(false);
    const auto& origin = setup.origin;
    auto version_of = [&](const std::string& path) {
        const std::string location = get(origin.http_url(path)).header("location");
        return location.substr(location.find('?'));
    };
    const std::string one = version_of("/p/yingshi/one.jpg");
    const std::string ab = version_of("/p/yingshi/a%20b.jpg");
    const std::string large = version_of("/s/800/600/large.jpg");

    struct Case {
        std::string asked;
        long status;
        std::string location;  // of a 302
    };
    const std::vector<Case> cases = {
        {"/p/yingshi/one.jpg" + one, 200, ""},
        {"/p/yingshi/%6Fne.jpg" + one, 302, "/p/yingshi/one.jpg" + one},
        {"/p/yingshi/one%2Ejpg" + one, 302, "/p/yingshi/one.jpg" + one},
        {"//p//yingshi//one.jpg" + one, 302, "/p/yingshi/one.jpg" + one},
        {"/p/yingshi/./one.jpg" + one, 302, "/p/yingshi/one.jpg" + one},
        {"/x/../p/yingshi/one.jpg" + one, 302, "/p/yingshi/one.jpg" + one},
        {"/p/yingshi/one.jpg", 302, "/p/yingshi/one.jpg" + one},
        {"/p/yingshi/ONE.jpg" + one, 404, ""},
        {"/p/yingshi/a%20b.jpg" + ab, 200, ""},
        {"/p/yingshi/a%20%62.jpg" + ab, 302, "/p/yingshi/a%20b.jpg" + ab},
        {"/p/yingshi/a+b.jpg" + ab, 404, ""},
        {"/s/800/600/large.jpg" + large, 200, ""},
        {"/s/0800/600/large.jpg" + large, 302, "/s/800/600/large.jpg" + large},
        {"/s/800/0600/large.jpg" + large, 302, "/s/800/600/large.jpg" + large},
        {"/s//800/600/large.jpg" + large, 302, "/s/800/600/large.jpg" + large},
        // Sizes no choice gives: larger than the photo, or below host B's
        // sides without being a crop of it (one side its own).
        {"/s/1001/700/large.jpg" + large, 404, ""},
        {"/s/800/701/large.jpg" + large, 404, ""},
        {"/s/15/15/large.jpg" + large, 404, ""},
        {"/s/0017/0015/large.jpg" + large, 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const Answer answer = get(origin.http_url(c.asked));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("location"), c.location);
        if (c.status != 200) {
            EXPECT_EQ(answer.header("cache-control"), "no-store");
        }
    }
}

TEST(RedirectMode, APictureChangedInTheLastSecondsIsNeverMarkedForKeeping) {
    RedirectSetup setup;
    setup.start(false);
    const fs::path fresh = setup.pictures() / "yingshi" / "fresh.jpg";
    const auto written = std::chrono::steady_clock::now();
    write(fresh, fake_jpeg("half"));
    const std::string stable =
        get(setup.origin.http_url("/p/yingshi/fresh.jpg")).header("location");
    ASSERT_EQ(stable.rfind("/p/yingshi/fresh.jpg?v=", 0), 0u) << stable;
    const Answer early = get(setup.origin.http_url(stable));
    EXPECT_EQ(early.status, 200);
    // Asked within a second and a half of the writing (a busy machine may
    // take longer; then only the later answer is checked).
    if (std::chrono::steady_clock::now() - written < 1500ms) {
        EXPECT_EQ(early.header("cache-control"), "no-store");
    }
    EXPECT_TRUE(eventually(
        [&] {
            return get(setup.origin.http_url(stable)).header("cache-control") ==
                   "public, max-age=31536000, immutable";
        },
        10s));
}

TEST(ServePicturesScript, AFolderBeingIndexedAnswers503NeverA404) {
    TempDir dir;
    open_to_all(dir.path());
    const fs::path pictures = dir.path() / "pictures";
    for (const auto& category : categories) fs::create_directories(pictures / category);
    const fs::path source = dir.path() / "small.jpg";
    write(source, fake_jpeg("linked"));
    for (int i = 0; i < 20000; ++i) {
        fs::create_hard_link(source, pictures / "yingshi" / ("p" + std::to_string(i) + ".jpg"));
    }
    write(pictures / "fengjing" / "f.jpg", fake_jpeg("fengjing"));
    Ports ports;
    std::unique_ptr<Service> service =
        start_service({"--pictures", pictures.string()}, "", dir.path() / "log", ports);
    // The small folder is read first: it answers before the large one does.
    bool small_answered = false, large_answered = false, small_first = true;
    int busy = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!large_answered && std::chrono::steady_clock::now() < deadline) {
        for (const std::string category : {"fengjing", "yingshi"}) {
            const Answer answer = get(ports.http_url("/api/" + category + "/img.php"));
            ASSERT_NE(answer.status, 404) << category;
            if (answer.status == 503) {
                ++busy;
                EXPECT_EQ(answer.header("retry-after"), "1");
                EXPECT_EQ(answer.header("cache-control"), "no-store");
                continue;
            }
            ASSERT_EQ(answer.status, 200) << category;
            if (category == "fengjing") {
                small_answered = true;
            } else {
                large_answered = true;
                small_first = small_answered;
            }
        }
    }
    EXPECT_TRUE(large_answered);
    EXPECT_TRUE(small_first);
    std::cout << busy << " answers 503 while the folders were read\n";
    // An empty folder, once read: 404.
    EXPECT_EQ(get(ports.http_url("/api/nvsheng/img.php")).status, 404);
}

TEST(ServePicturesScript, ServesHttpAloneUntilCtrlC) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::create_directories(dir.path() / "pictures" / "fengjing");
    const std::string picture = fake_png("fengjing");
    write(dir.path() / "pictures" / "fengjing" / "p.png", picture);
    Ports ports;
    std::unique_ptr<Service> service = start_service(
        {"--pictures", (dir.path() / "pictures").string()}, "", dir.path() / "log", ports);
    const std::string base = ports.http_url("");
    // The folder is indexed soon after the start.
    EXPECT_TRUE(
        eventually([&] { return get(base + "/api/fengjing/img.php").body == picture; }, 10s));

    ASSERT_TRUE(service->interrupt(10s)) << "still running after Ctrl+C";
    // nginx went with it: nothing listens any more.
    EXPECT_THROW(get(base + "/"), FetchError);
}

// The script's own checks, before nginx starts.
TEST(ServePicturesScript, RefusesBadCommandLines) {
    TempDir dir;
    fs::create_directories(dir.path() / "pictures");
    const std::string pictures = (dir.path() / "pictures").string();
    // nginx would read "$x" in a path as a variable.
    fs::create_directories(dir.path() / "pictures$x");
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--pictures"},
        {"--pictures", (dir.path() / "missing").string()},
        {"--pictures", pictures, "--http-port", "http"},
        {"--pictures", pictures, "--http-port", "70000"},
        {"--pictures", pictures, "--https-port", "47811"},
        {"--pictures", pictures, "--cert", "c.pem", "--key", "k.pem"},
        {"--pictures", pictures, "--address", "127.0.0.1; daemon on"},
        {"--pictures", pictures, "--colour", "blue"},
        {"--pictures", pictures, "--redirect", "cdn.example.org"},
        {"--pictures", pictures, "--redirect", "https://cdn.example.org/p\"; daemon on"},
        {"--pictures", pictures + "$x"},
    };
    for (const auto& arguments : bad) {
        std::string line;
        for (const auto& a : arguments) line += a + " ";
        SCOPED_TRACE(line);
        Service service(arguments, dir.path() / "log");
        const auto status = service.wait_exit(10s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_NE(*status, 0);
        EXPECT_FALSE(read_file(dir.path() / "log").empty());
    }
}

}  // namespace
}  // namespace wallpaper::testing
