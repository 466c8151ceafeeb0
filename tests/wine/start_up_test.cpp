// The program's start under Wine: whatever a step throws ends in a Chinese
// box naming that step, after what the steps built is let go, and never in
// std::terminate. The boxes are recorded instead of shown.
#include "window/start_up.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_steps.h"
#include "platform/http_client.h"
#include "tests/support/chinese_text.h"
#include "window/last_error.h"

namespace wallpaper {
namespace {

// The program's steps, each recording that it ran; `failing` throws what
// `thrown` makes instead of going on.
struct Recorder {
    // Names of the steps run, plus "let go" and "box", in the order they happened; the tests
    // compare the whole list, so a missing, extra or reordered event fails.
    std::vector<std::string> events;
    std::vector<std::string> boxes;

    // The returned steps capture `this` and push into `events`, so the Recorder must outlive them
    // and stay where it is. `thrown` is copied into each step, so a temporary lambda may be
    // passed.
    std::vector<StartStep> steps(Message failing, const std::function<void()>& thrown) {
        std::vector<StartStep> out;
        // List order is run order. The window step comes last because it is the one that ends the
        // start with a code.
        for (const auto& [what, name] :
             {std::pair{Message::check_running, "check"}, std::pair{Message::read_settings, "read"},
              std::pair{Message::prepare_switching, "prepare"},
              std::pair{Message::unexpected, "window"}}) {
            out.push_back({what, [this, what, name, failing, thrown]() -> std::optional<int> {
                               // Recorded before the throw, so a failing step still shows up: a
                               // failure in "read" leaves "check", "read".
                               events.push_back(name);
                               // A `thrown` that returns normally lets the step carry on to its
                               // result.
                               if (what == failing) thrown();
                               // An empty optional passes control to the next step; a value ends
                               // the start with that exit code, here 0 from the window step.
                               return what == Message::unexpected ? std::optional<int>(0)
                                                                  : std::nullopt;
                           }});
        }
        return out;
    }
    // Runs the four steps through run_start with callbacks that log "let go" and "box" in the same
    // list as the steps, which makes their relative order testable.
    int run(Message failing, const std::function<void()>& thrown) {
        const std::vector<StartStep> start = steps(failing, thrown);
        return run_start(
            start, [this] { events.push_back("let go"); },
            [this](const std::string& text) {
                events.push_back("box");
                boxes.push_back(text);
            });
    }
};

// The opening shared by every expected box; the step's sentence follows it, then a reason line
// where there is one.
constexpr char ends[] = "壁纸切换出错，程序将退出。\n\n";

TEST(StartUp, EveryExceptionOfAStepEndsInItsChineseBox) {
    struct Case {
        const char* what;
        Message failing;
        std::function<void()> thrown;
        std::vector<std::string> events;
        std::string box;
    };
    // A reason is expected for bad_alloc, FileError, WindowError and HttpError, but not for the
    // runtime_error or the thrown int, whose details stay out of the box. For FileError only the
    // second argument appears. WindowError carries its own Message, which replaces that of the
    // step it left: the window step fails as `unexpected`, yet the box names create_window.
    const Case cases[] = {
        {"a library's exception while the settings are read",
         Message::read_settings,
         [] { throw std::runtime_error("basic_string::_M_replace_aux"); },
         {"check", "read", "let go", "box"},
         std::string(ends) + "无法读取设置。"},
        {"out of memory while the switching is prepared",
         Message::prepare_switching,
         [] { throw std::bad_alloc(); },
         {"check", "read", "prepare", "let go", "box"},
         std::string(ends) + "无法准备更换壁纸。\n原因：内存不足"},
        {"a file step with the system's reason",
         Message::read_settings,
         [] { throw FileError("CreateFileW C:\\x.ini", "拒绝访问。"); },
         {"check", "read", "let go", "box"},
         std::string(ends) + "无法读取设置。\n原因：拒绝访问。"},
        {"the window code names its own step",
         Message::unexpected,
         [] { throw WindowError(Message::create_window, "拒绝访问。"); },
         {"check", "read", "prepare", "window", "let go", "box"},
         std::string(ends) + "无法创建窗口。\n原因：拒绝访问。"},
        {"something that is no std::exception",
         Message::check_running,
         [] { throw 42; },
         {"check", "let go", "box"},
         std::string(ends) + "无法确认壁纸切换是否已经在运行。"},
        {"a transport failure",
         Message::prepare_switching,
         [] { throw HttpError("WinHttpSendRequest: 12029", HttpFailure::connection_refused); },
         {"check", "read", "prepare", "let go", "box"},
         std::string(ends) +
             "无法准备更换壁纸。\n原因：连接被拒绝（这个地址和端口上没有服务在运行）"},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        EXPECT_EQ(recorder.run(c.failing, c.thrown), 1) << c.what;
        EXPECT_EQ(recorder.events, c.events) << c.what;
        // ASSERT rather than EXPECT, since the lines below index boxes[0].
        ASSERT_EQ(recorder.boxes.size(), 1u) << c.what;
        EXPECT_EQ(recorder.boxes[0], c.box) << c.what;
        EXPECT_EQ(testing::faults_of(recorder.boxes[0]), "") << c.what << ": " << recorder.boxes[0];
    }
}

TEST(StartUp, AStepThatEndsTheStartEndsItWithoutABox) {
    Recorder recorder;
    std::vector<StartStep> start = recorder.steps(Message::unexpected, [] {});
    // A later start that handed over to the running copy.
    start[0].work = [&]() -> std::optional<int> {
        recorder.events.push_back("handed over");
        return 0;
    };
    const int code = run_start(
        start, [&] { recorder.events.push_back("let go"); },
        [&](const std::string& text) { recorder.boxes.push_back(text); });
    EXPECT_EQ(code, 0);
    // Also shows that the let-go callback is not called when a step ends the start by itself.
    EXPECT_EQ(recorder.events, std::vector<std::string>{"handed over"});
    EXPECT_TRUE(recorder.boxes.empty());

    Recorder whole;
    // No step carries error_caption, so nothing is thrown and the 0 comes from the window step.
    EXPECT_EQ(whole.run(Message::error_caption, [] {}), 0);
    EXPECT_EQ(whole.events, (std::vector<std::string>{"check", "read", "prepare", "window"}));
    EXPECT_TRUE(whole.boxes.empty());
}

// Both callbacks throw here, and run_start must still return 1 and still reach the box after the
// failed let go.
TEST(StartUp, AFailingLetGoOrBoxStillEndsTheStart) {
    Recorder recorder;
    const std::vector<StartStep> start =
        recorder.steps(Message::read_settings, [] { throw std::runtime_error("settings"); });
    std::string box;
    const int code = run_start(
        start, [] { throw std::runtime_error("let go"); },
        [&](const std::string& text) {
            // Copied before the throw, so the text can be checked afterwards.
            box = text;
            throw std::bad_alloc();
        });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(box, std::string(ends) + "无法读取设置。");
}

}  // namespace
}  // namespace wallpaper
