// The program as a user meets it: wallpaper-switcher.exe started under Wine,
// worked through its window from this second process, fetching from the
// loopback picture server that the build's hosts point at. run_e2e.sh starts
// the server, maps drive D: and passes the program's and the server CA's
// paths in the environment; it runs ServerDown.* with the server stopped and
// NoDriveD.* with drive D: unmapped. The program is one per session, so each
// test ends its copies before the next starts one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/win_text.h"
#include "tests/e2e/window_driver.h"
#include "tests/support/test_picture.h"
#include "window/pictures_folder.h"
#include "window/source_dialog_ids.h"

namespace wallpaper::e2e {
namespace {

const std::wstring title_prefix = L"壁纸切---by vemrak--->";
const std::filesystem::path image_folder = L"D:\\壁纸";
const std::wstring image_file = L"D:\\壁纸/img.jpg";
const std::wstring closing_notice = L"只关闭了界面! 图片还在切换! 请进入任务管理器结束进程";
const std::wstring startup_label = L"二次元";

// The controls in the order the window creates them.
enum Control : std::size_t { type_button, next_button, stop_button, label, input, control_count };

std::filesystem::path env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return to_utf16(value);
}

bool is_message_box(HWND hwnd, const std::wstring& caption) {
    return class_of(hwnd) == L"#32770" && title_of(hwnd) == caption;
}

// The non-empty texts of a message box's static controls (the icon has none).
std::vector<std::wstring> static_texts(HWND box) {
    std::vector<std::wstring> texts;
    for (HWND child : child_windows(box)) {
        if (_wcsicmp(class_of(child).c_str(), L"Static") != 0) continue;
        if (std::wstring text = text_of(child); !text.empty()) texts.push_back(text);
    }
    return texts;
}

void press_ok(HWND box) {
    HWND ok = GetDlgItem(box, IDOK);
    ASSERT_NE(ok, nullptr) << "the message box has no OK button";
    click(ok);
}

const wchar_t settings_key[] = L"Software\\Vemrak\\WallpaperSwitcher";

// A value of the program's registry key, or nullopt when there is none.
std::optional<std::wstring> registry_value(const wchar_t* name) {
    wchar_t value[256] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, settings_key, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

void delete_registry_value(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, settings_key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        return;
    }
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

void set_registry_value(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, settings_key, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// Each test starts as the very first start does: no category or interval
// kept from an earlier one.
void forget_kept_choices() {
    delete_registry_value(L"Category");
    delete_registry_value(L"Interval");
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        forget_kept_choices();
        // Nor a picture cached, nor a service's wait, from an earlier test.
        wchar_t local[MAX_PATH]{};
        if (GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH) > 0) {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(local) / L"WallpaperSwitcher",
                                        ignored);
        }
        // The program's start-up category is fetched over HTTPS from the
        // first second on, so the run's CA must be trusted before it starts.
        static const bool trusted = [] {
            trust_root_certificate(env_path("WALLPAPER_E2E_CA_DER"));
            return true;
        }();
        (void)trusted;
        set_desktop_wallpaper(L"");
    }

    static std::wstring program_path() { return env_path("WALLPAPER_E2E_PROGRAM").wstring(); }
    void start_program(const std::wstring& exe = program_path()) { program_.emplace(exe); }

    // Starts the program and finds its window and controls.
    void launch(const std::wstring& exe = program_path()) {
        start_program(exe);
        window_ = wait_for_window(
            program_->id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); },
            30s);
        ASSERT_NE(window_, nullptr) << "the control window did not appear";
        const std::vector<HWND> children = child_windows(window_);
        ASSERT_EQ(children.size(), control_count);
        std::copy(children.begin(), children.end(), controls_.begin());
    }

    HWND control(Control which) const { return controls_[which]; }

    // The next-picture button: the fetch runs while the window takes no
    // input; it is over once the window is usable again.
    void click_next(std::chrono::milliseconds timeout = 30s) {
        click(control(next_button));
        ASSERT_TRUE(eventually([&] { return IsWindowEnabled(window_) != FALSE; }, timeout))
            << "the window stays disabled after the next-picture button";
    }

    // A top-level message box of the program with this caption, or null.
    HWND wait_for_message_box(const std::wstring& caption) const {
        return wait_for_window(
            program_->id(), [&](HWND hwnd) { return is_message_box(hwnd, caption); }, 30s);
    }
    // The message box `caption` that `ask` brings. The picture steps run one
    // at a time: until the step before has ended (which can be after the
    // picture file changed), a request for another does nothing, so it is
    // asked again, as a user asks again.
    HWND ask_until_message_box(const std::wstring& caption,
                               const std::function<void()>& ask) const {
        for (int asked = 0; asked < 10; ++asked) {
            ask();
            if (::testing::Test::HasFatalFailure()) return nullptr;
            const HWND box = wait_for_window(
                program_->id(), [&](HWND hwnd) { return is_message_box(hwnd, caption); }, 3s);
            if (box) return box;
        }
        return nullptr;
    }

    // The next-picture button with the picture service failing: the image
    // file (here a stand-in the test wrote) and the desktop stay as they were,
    // and the window keeps answering.
    void expect_next_changes_nothing(const std::string& what) {
        ASSERT_NO_FATAL_FAILURE(click_next()) << what;
        EXPECT_EQ(read_file(image_file), stand_in_) << what;
        EXPECT_EQ(desktop_wallpaper(), L"") << what;
        EXPECT_TRUE(responds(window_)) << what;
        // The label says why for a few seconds.
        EXPECT_TRUE(text_of(control(label), 5s).starts_with(L"没有换成：")) << what;
    }

    void write_stand_in() {
        std::filesystem::create_directories(image_folder);
        write_file(image_file, stand_in_);
    }

    std::optional<Process> program_;
    HWND window_ = nullptr;
    std::array<HWND, control_count> controls_{};
    const std::string stand_in_ = "not a picture from the server";
};

// The system menu's commands: "图片来源…" and "图片出处".
constexpr WPARAM sources_command = 0x0140;
constexpr WPARAM origin_command = 0x0150;
const wchar_t sources_key[] = L"Software\\Vemrak\\WallpaperSwitcher\\Sources";

// The open "图片来源" dialog of a process, or null.
HWND sources_dialog(DWORD process, std::chrono::milliseconds timeout) {
    return wait_for_window(
        process,
        [](HWND hwnd) {
            return class_of(hwnd) == L"#32770" && GetDlgItem(hwnd, IDC_KIND_FIRST) != nullptr;
        },
        timeout);
}

// Chooses the source with this caption in a row's list, as a user's pick
// tells the dialog.
void choose_source(HWND dialog, int row, const std::wstring& caption) {
    HWND list = GetDlgItem(dialog, IDC_KIND_FIRST + row);
    const auto count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
        if (text_of(list) == caption) {
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_KIND_FIRST + row, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(list));
            return;
        }
    }
    ADD_FAILURE() << "no source " << to_utf8(caption) << " in row " << row;
}

void delete_source_settings() { RegDeleteTreeW(HKEY_CURRENT_USER, sources_key); }

// With the picture server running and drive D: mapped.
class SwitcherWindow : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        server_control("fault?name=none");
        server_control("clear");
    }

    // Waits until the switching thread has asked for `count` pictures.
    ::testing::AssertionResult pictures_requested(std::size_t count,
                                                  std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> log;
        if (eventually([&] { return (log = server_log()).size() >= count; }, timeout)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << log.size() << " picture requests instead of " << count;
    }

    // Stops the switching once its first cycle has fetched: it then waits out
    // the interval (6 s), applies that picture and asks for no more.
    void stop_after_first_fetch() {
        ASSERT_TRUE(pictures_requested(1));
        click(control(stop_button));
    }
};

TEST_F(SwitcherWindow, ShowsItsTranslucentWindowAndControls) {
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_TRUE(title_of(window_).starts_with(title_prefix)) << to_utf8(title_of(window_));

    RECT client{}, outer{};
    ASSERT_TRUE(GetClientRect(window_, &client));
    ASSERT_TRUE(GetWindowRect(window_, &outer));
    EXPECT_EQ(client.right - client.left, 218);
    EXPECT_EQ(client.bottom - client.top, 55);
    EXPECT_EQ(outer.left, 1300);
    EXPECT_EQ(outer.top, 20);

    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(window_, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 204);
    EXPECT_TRUE(flags & LWA_ALPHA);

    struct Expected {
        const wchar_t* window_class;
        const wchar_t* text;
        POINT at;
    };
    const std::array<Expected, control_count> expected{{
        {L"Button", L" 换一类 ", {0, 0}},
        {L"Button", L"下一张>>  频率(分)", {63, 0}},
        {L"Button", L"停止切换", {0, 30}},
        {L"Static", L"二次元", {85, 30}},
        {L"Edit", L"0.1", {153, 30}},
    }};
    for (std::size_t i = 0; i < control_count; ++i) {
        HWND hwnd = controls_[i];
        EXPECT_EQ(_wcsicmp(class_of(hwnd).c_str(), expected[i].window_class), 0) << i;
        EXPECT_EQ(text_of(hwnd), expected[i].text) << i;
        const RECT at = rect_in_parent(hwnd);
        EXPECT_EQ(at.left, expected[i].at.x) << i;
        EXPECT_EQ(at.top, expected[i].at.y) << i;
    }
    // The first button ends where the second begins.
    EXPECT_LE(rect_in_parent(control(type_button)).right,
              rect_in_parent(control(next_button)).left);
}

TEST_F(SwitcherWindow, DrawsEachCaptionInItsColour) {
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::array<COLORREF, control_count> colours{RGB(0x00, 0xf2, 0x35), RGB(0x00, 0x00, 0xff),
                                                      RGB(0xff, 0x00, 0x00), RGB(0x9e, 0x3d, 0xff),
                                                      RGB(0xff, 0xaf, 0x0a)};
    // Text edges are blended with the background; the strokes' cores keep
    // the colour within a few steps. Any two of the colours are over 150 apart.
    constexpr double tolerance = 40;

    RECT visible{};
    ASSERT_TRUE(GetClientRect(window_, &visible));
    MapWindowPoints(window_, HWND_DESKTOP, reinterpret_cast<POINT*>(&visible), 2);
    for (std::size_t i = 0; i < control_count; ++i) {
        RECT box{};
        ASSERT_TRUE(GetWindowRect(controls_[i], &box));
        // The field runs past the window's edge.
        IntersectRect(&box, &box, &visible);
        std::vector<COLORREF> pixels;
        // Until the window has painted.
        const bool seen = eventually(
            [&] {
                pixels = screen_pixels(box);
                return nearest_distance(pixels, colours[i]) <= tolerance;
            },
            10s);
        EXPECT_TRUE(seen) << "control " << i << ": nearest pixel "
                          << nearest_distance(pixels, colours[i]) << " from its colour";
        for (std::size_t other = 0; other < control_count; ++other) {
            if (other == i) continue;
            EXPECT_GT(nearest_distance(pixels, colours[other]), tolerance)
                << "control " << i << " shows the colour of control " << other;
        }
    }
}

TEST_F(SwitcherWindow, TypeButtonCyclesTheCategoriesThatNextFetchesFrom) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    struct Step {
        const wchar_t* label;
        const char* path;
    };
    const Step steps[] = {
        {L"影视", "/api/yingshi/img.php"}, {L"随机", "/1920/1080/"},
        {L"女神", "/api/nvsheng/img.php"}, {L"风景", "/api/fengjing/img.php"},
        {L"二次元", "/img/acg.php"},       {L"影视", "/api/yingshi/img.php"},
    };
    for (const Step& step : steps) {
        click(control(type_button));
        EXPECT_EQ(text_of(control(label)), step.label);
        server_control("clear");
        ASSERT_NO_FATAL_FAILURE(click_next());
        EXPECT_EQ(server_log(), std::vector<std::string>{step.path}) << to_utf8(step.label);
    }
}

TEST_F(SwitcherWindow, NextButtonPutsANewPictureOnTheDesktop) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    // The stopped cycle's own apply, so the desktop is the button's next.
    ASSERT_TRUE(eventually([] { return desktop_wallpaper() == image_file; }, 30s));
    const std::string cycle_picture = read_file(image_file);
    set_desktop_wallpaper(L"");

    ASSERT_NO_FATAL_FAILURE(click_next());
    const std::string picture = read_file(image_file);
    EXPECT_EQ(picture, server_control("last"));
    EXPECT_NE(picture, cycle_picture);
    EXPECT_EQ(desktop_wallpaper(), image_file);
}

TEST_F(SwitcherWindow, NextButtonKeepsThePictureWhenTheServerFails) {
    // Failing from the start, so the switching thread changes nothing either.
    server_control("fault?name=server_error");
    write_stand_in();
    ASSERT_NO_FATAL_FAILURE(launch());
    for (const char* fault : {"server_error", "not_found_html", "html_ok", "reset"}) {
        server_control(std::string("fault?name=") + fault);
        expect_next_changes_nothing(fault);
    }
}

// A server that takes the request and never answers: the window waits for
// the button's own limit of about 15 s, not for the switching's minutes. It
// takes no input meanwhile, yet answers the system throughout, so Windows
// never calls it hung; afterwards it is usable again, and the picture and the
// desktop are as they were.
TEST_F(SwitcherWindow, NextButtonWaitsForAStalledServerWithoutHanging) {
    // Failing from the start, so the switching thread changes nothing either.
    server_control("fault?name=server_error");
    write_stand_in();
    ASSERT_NO_FATAL_FAILURE(launch());
    server_control("fault?name=stall");
    const auto started = std::chrono::steady_clock::now();
    click(control(next_button), 5s);
    EXPECT_FALSE(IsWindowEnabled(window_)) << "the window takes input during the fetch";

    int answered = 0;
    bool clicked_type = false;
    while (!IsWindowEnabled(window_)) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, 30s) << "the window stays disabled";
        ASSERT_TRUE(responds(window_, 1s)) << "no answer within 1 s after " << answered;
        EXPECT_FALSE(IsHungAppWindow(window_));
        ++answered;
        if (!clicked_type) {
            // A user's click on " 换一类 " goes nowhere.
            mouse_click(control(type_button));
            clicked_type = true;
        }
        std::this_thread::sleep_for(250ms);
    }
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(waited, 14.0);
    EXPECT_LT(waited, 25.0);
    EXPECT_GE(answered, 20);  // answered throughout, not once
    EXPECT_EQ(read_file(image_file), stand_in_);
    EXPECT_EQ(desktop_wallpaper(), L"");
    // Why, instead of the category; a click during the fetch changed nothing.
    EXPECT_EQ(text_of(control(label)), L"没有换成：超时，服务器没有及时回应");

    // Usable again: the same click now changes the category.
    mouse_click(control(type_button));
    EXPECT_TRUE(eventually([&] { return text_of(control(label)) == L"影视"; }, 5s))
        << to_utf8(text_of(control(label)));
}

TEST_F(SwitcherWindow, NewIntervalTakesEffectAtTheNextCycle) {
    ASSERT_NO_FATAL_FAILURE(launch());
    // The first cycle has read the field (0.1 min = 6 s) once it has fetched.
    ASSERT_TRUE(pictures_requested(1));
    // When each picture request was first seen.
    std::vector<std::chrono::steady_clock::time_point> seen{std::chrono::steady_clock::now()};
    set_text(control(input), L"0.02");  // 1.2 s
    EXPECT_EQ(text_of(control(input)), L"0.02");

    const bool four = eventually(
        [&] {
            const std::size_t count = server_log().size();
            while (seen.size() < count) seen.push_back(std::chrono::steady_clock::now());
            return count >= 4;
        },
        40s);
    ASSERT_TRUE(four) << seen.size() << " picture requests";
    const auto gap = [&](std::size_t i) {
        return std::chrono::duration<double>(seen[i + 1] - seen[i]).count();
    };
    // The cycle under way when the field changed keeps its 6 s.
    EXPECT_GT(gap(0), 4.0);
    for (std::size_t i : {1, 2}) {
        EXPECT_GT(gap(i), 0.9) << i;
        EXPECT_LT(gap(i), 3.5) << i;
    }
}

TEST_F(SwitcherWindow, ClosingAfterStopShowsTheNoticeAndEnds) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    // The last apply, after the interval the stopped cycle still waits out.
    ASSERT_TRUE(eventually([] { return desktop_wallpaper() == image_file; }, 30s));
    server_control("clear");

    ASSERT_TRUE(PostMessageW(window_, WM_CLOSE, 0, 0));
    HWND notice = wait_for_message_box(L"by Vemrak");
    ASSERT_NE(notice, nullptr) << "no closing notice";
    EXPECT_FALSE(IsWindow(window_));
    EXPECT_EQ(static_texts(notice), std::vector<std::wstring>{closing_notice});
    ASSERT_NO_FATAL_FAILURE(press_ok(notice));

    ASSERT_TRUE(program_->wait_exit(10s));
    EXPECT_EQ(program_->exit_code(), 0u);
    EXPECT_TRUE(server_log().empty());
}

TEST_F(SwitcherWindow, ClosingWithoutStopKeepsSwitching) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(pictures_requested(1));
    set_text(control(input), L"0.02");  // after 6 s, a picture every 1.2 s

    ASSERT_TRUE(PostMessageW(window_, WM_CLOSE, 0, 0));
    HWND notice = wait_for_message_box(L"by Vemrak");
    ASSERT_NE(notice, nullptr) << "no closing notice";
    EXPECT_EQ(static_texts(notice), std::vector<std::wstring>{closing_notice});
    ASSERT_NO_FATAL_FAILURE(press_ok(notice));
    server_control("clear");

    EXPECT_FALSE(program_->wait_exit(2500ms));
    EXPECT_TRUE(pictures_requested(2));
    EXPECT_FALSE(program_->wait_exit(0ms));
    EXPECT_TRUE(top_level_windows(program_->id()).empty());
}

// ---- Busy while the next picture comes ----

// With WALLPAPER_E2E_SHOT set (a Windows path), the screen around `window`
// is written there as a BMP, for the guide's picture of the busy window.
void write_shot_if_asked(HWND window) {
    const char* path = std::getenv("WALLPAPER_E2E_SHOT");
    if (!path || !*path) return;
    // Once every control has painted its greyed state.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    std::this_thread::sleep_for(1s);
    RECT box{};
    if (!GetWindowRect(window, &box)) return;
    InflateRect(&box, 16, 16);
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    const std::vector<COLORREF> pixels = screen_pixels(box);
    const int row = (width * 3 + 3) & ~3;
    std::string bmp(54 + static_cast<std::size_t>(row) * height, '\0');
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(value >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<std::uint32_t>(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(-height));  // top-down
    bmp[26] = 1;
    bmp[28] = 24;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const COLORREF c = pixels[static_cast<std::size_t>(y) * width + x];
            const std::size_t at = 54 + static_cast<std::size_t>(y) * row + x * 3;
            bmp[at] = static_cast<char>(GetBValue(c));
            bmp[at + 1] = static_cast<char>(GetGValue(c));
            bmp[at + 2] = static_cast<char>(GetRValue(c));
        }
    }
    write_file(to_utf16(path), bmp);
}

// While "下一张>>" works the buttons draw greyed and the field is disabled,
// and the label says so; when it gives up, the label says why for about 4 s,
// then shows the category again.
TEST_F(SwitcherWindow, NextButtonShowsItIsBusyAndWhyItGaveUp) {
    server_control("fault?name=server_error");
    write_stand_in();
    ASSERT_NO_FATAL_FAILURE(launch());
    server_control("fault?name=stall");
    click(control(next_button), 5s);
    EXPECT_EQ(text_of(control(label)), L"正在换…");
    for (Control each : {type_button, next_button, stop_button, input}) {
        EXPECT_FALSE(IsWindowEnabled(control(each))) << each;
    }
    // Greyed captions: the system's grey text, none of the buttons' colours.
    const COLORREF grey = GetSysColor(COLOR_GRAYTEXT);
    const std::array<COLORREF, 3> colours{RGB(0x00, 0xf2, 0x35), RGB(0x00, 0x00, 0xff),
                                          RGB(0xff, 0x00, 0x00)};
    constexpr double tolerance = 40;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        RECT box{};
        ASSERT_TRUE(GetWindowRect(controls_[i], &box));
        std::vector<COLORREF> pixels;
        EXPECT_TRUE(eventually(
            [&] {
                pixels = screen_pixels(box);
                return nearest_distance(pixels, grey) <= tolerance &&
                       nearest_distance(pixels, colours[i]) > tolerance;
            },
            5s))
            << "button " << i << ": grey " << nearest_distance(pixels, grey) << " away, its colour "
            << nearest_distance(pixels, colours[i]);
    }
    write_shot_if_asked(window_);
    ASSERT_TRUE(eventually([&] { return IsWindowEnabled(window_) != FALSE; }, 30s));
    const auto gave_up = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(control(label)), L"没有换成：超时，服务器没有及时回应");
    for (Control each : {type_button, next_button, stop_button, input}) {
        EXPECT_TRUE(IsWindowEnabled(control(each))) << each;
    }
    ASSERT_TRUE(eventually([&] { return text_of(control(label)) == startup_label; }, 10s));
    const double shown =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gave_up).count();
    EXPECT_GT(shown, 3.0);
    EXPECT_TRUE(IsWindowVisible(control(input)));
    EXPECT_EQ(text_of(control(input)), L"0.1");
}

// ---- The category and the interval last from one start to the next ----

class ChoicesLast : public SwitcherWindow {
protected:
    // Starts `exe` as the very first start, chooses 风景 and an interval of
    // 15 minutes, waits until `interval_kept` says a cycle kept it, closes
    // the window, ends the process as Task Manager does and starts it again.
    void choose_close_end_and_start_again(const std::wstring& exe,
                                          const std::function<bool()>& interval_kept) {
        ASSERT_NO_FATAL_FAILURE(launch(exe));
        EXPECT_EQ(text_of(control(label)), L"二次元");
        EXPECT_EQ(text_of(control(input)), L"0.1");
        for (int i = 0; i < 4; ++i) click(control(type_button));
        ASSERT_EQ(text_of(control(label)), L"风景");
        set_text(control(input), L"15");
        // Taken by the cycle after the first one's 6 s.
        ASSERT_TRUE(eventually(interval_kept, 40s)) << "the interval was not kept";
        ASSERT_TRUE(PostMessageW(window_, WM_CLOSE, 0, 0));
        HWND notice = wait_for_message_box(L"by Vemrak");
        ASSERT_NE(notice, nullptr) << "no closing notice";
        ASSERT_NO_FATAL_FAILURE(press_ok(notice));
        ASSERT_FALSE(program_->wait_exit(500ms)) << "it should switch on without its window";
        program_.reset();  // ended

        server_control("clear");
        ASSERT_NO_FATAL_FAILURE(launch(exe));
        EXPECT_EQ(text_of(control(label)), L"风景");
        EXPECT_EQ(text_of(control(input)), L"15");
        // It switches from 风景's endpoint.
        ASSERT_TRUE(pictures_requested(1));
        EXPECT_EQ(server_log()[0], "/api/fengjing/img.php");
    }
};

// An installed copy keeps them in HKCU\Software\Vemrak\WallpaperSwitcher.
TEST_F(ChoicesLast, ThroughTheRegistry) {
    ASSERT_NO_FATAL_FAILURE(choose_close_end_and_start_again(
        program_path(), [] { return registry_value(L"Interval") == L"15"; }));
    EXPECT_EQ(registry_value(L"Category"), L"fengjing");
    EXPECT_EQ(registry_value(L"Interval"), L"15");
}

// A portable copy (an INI beside it) keeps them in that INI, and leaves the
// registry alone.
TEST_F(ChoicesLast, ThroughTheIniBesideAPortableCopy) {
    const std::filesystem::path folder = L"D:\\便携版";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path exe = folder / L"wallpaper-switcher.exe";
    std::filesystem::copy_file(program_path(), exe);
    const std::filesystem::path ini = folder / L"wallpaper-switcher.ini";
    write_file(ini, "; kept by hand\r\n[services]\r\n");
    ASSERT_NO_FATAL_FAILURE(choose_close_end_and_start_again(exe.wstring(), [&] {
        // The program replaces the file as a whole; a read may meet the
        // moment it is swapped.
        try {
            return read_file(ini).find("interval=15") != std::string::npos;
        } catch (const std::exception&) {
            return false;
        }
    }));
    const std::string text = read_file(ini);
    EXPECT_NE(text.find("; kept by hand"), std::string::npos) << text;
    EXPECT_NE(text.find("[switcher]"), std::string::npos) << text;
    EXPECT_NE(text.find("category=fengjing"), std::string::npos) << text;
    EXPECT_NE(text.find("interval=15"), std::string::npos) << text;
    EXPECT_EQ(registry_value(L"Category"), std::nullopt);
    EXPECT_EQ(registry_value(L"Interval"), std::nullopt);
    program_.reset();
    std::filesystem::remove_all(folder);
}

// An interval typed after "停止切换" (no cycle reads it any more) is kept
// once typing stops, for the next start.
TEST_F(SwitcherWindow, AnIntervalTypedAfterStopIsKept) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    for (const wchar_t* typed : {L"1", L"15"}) set_text(control(input), typed);
    EXPECT_TRUE(eventually([] { return registry_value(L"Interval") == L"15"; }, 20s))
        << "the interval typed after the stop was not kept";
}

// The settings beside a portable copy cannot be written (the file the write
// goes through first is taken by a folder): "换一类" and the interval still
// answer at once, and each choice not kept is told, once.
TEST_F(ChoicesLast, AChoiceThatCannotBeKeptIsTold) {
    const std::filesystem::path folder = L"D:\\只读的便携版";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / L"wallpaper-switcher.ini.part");
    const std::filesystem::path exe = folder / L"wallpaper-switcher.exe";
    std::filesystem::copy_file(program_path(), exe);
    write_file(folder / L"wallpaper-switcher.ini", "[services]\r\n");
    ASSERT_NO_FATAL_FAILURE(launch(exe.wstring()));

    struct Case {
        const char* name;
        std::function<void()> choose;
        std::wstring told;
    };
    const Case cases[] = {
        {"category", [&] { click(control(type_button)); }, L"没能记下刚选的类别"},
        {"interval", [&] { set_text(control(input), L"15"); }, L"没能记下刚填的间隔"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.choose();
        EXPECT_TRUE(responds(window_));
        HWND box = wait_for_message_box(L"壁纸切换");
        ASSERT_NE(box, nullptr) << "the failed keep was not told";
        const std::vector<std::wstring> texts = static_texts(box);
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(texts.front().starts_with(c.told)) << to_utf8(texts.front());
        ASSERT_NO_FATAL_FAILURE(press_ok(box));
        ASSERT_TRUE(eventually([&] { return !IsWindow(box); }, 5s));
    }
    program_.reset();
    std::filesystem::remove_all(folder);
}

// "停止切换" is not kept: the next start switches.
TEST_F(SwitcherWindow, StopIsNotKept) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    program_.reset();
    server_control("clear");
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_TRUE(pictures_requested(1));
}

// ---- A second start of the program ----

// The program started once more, as from the Start menu, while this test's
// copy runs: it hands over and ends with 0 within a few seconds.
::testing::AssertionResult second_start_hands_over() {
    Process second(env_path("WALLPAPER_E2E_PROGRAM").wstring());
    if (!second.wait_exit(15s))
        return ::testing::AssertionFailure() << "the second start still runs";
    if (second.exit_code() != 0) {
        return ::testing::AssertionFailure()
               << "the second start exited with " << second.exit_code();
    }
    return ::testing::AssertionSuccess();
}

// A later start while the first shows a settings warning (before its window
// exists) is answered at once: the warning comes to the front, the later
// start ends, and the window follows once the warning is read.
TEST_F(SwitcherWindow, SecondStartWhileASettingsWarningIsUpHandsOver) {
    ASSERT_NO_FATAL_FAILURE(set_registry_value(L"HostA", L"bad host:99999"));
    start_program();
    HWND warning = wait_for_message_box(L"壁纸切换");
    delete_registry_value(L"HostA");
    ASSERT_NE(warning, nullptr) << "no warning about the refused host";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(second_start_hands_over());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(IsWindow(warning));
    // Every warning read, the window shows.
    HWND window = nullptr;
    ASSERT_TRUE(eventually(
        [&] {
            for (HWND hwnd : top_level_windows(program_->id())) {
                if (is_message_box(hwnd, L"壁纸切换")) PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
                if (title_of(hwnd).starts_with(title_prefix)) window = hwnd;
            }
            return window != nullptr;
        },
        30s));
    EXPECT_FALSE(program_->wait_exit(0ms));
}

TEST_F(SwitcherWindow, SecondStartBringsTheClosedWindowBackWhereItWas) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(pictures_requested(1));
    click(control(type_button));
    ASSERT_EQ(text_of(control(label)), L"影视");
    set_text(control(input), L"0.02");  // 1.2 s from the next cycle on
    ASSERT_TRUE(
        SetWindowPos(window_, nullptr, 700, 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
    ASSERT_TRUE(PostMessageW(window_, WM_CLOSE, 0, 0));
    HWND notice = wait_for_message_box(L"by Vemrak");
    ASSERT_NE(notice, nullptr) << "no closing notice";
    ASSERT_NO_FATAL_FAILURE(press_ok(notice));
    ASSERT_FALSE(IsWindow(window_));

    ASSERT_TRUE(second_start_hands_over());
    window_ = wait_for_window(
        program_->id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 10s);
    ASSERT_NE(window_, nullptr) << "the window did not come back";
    EXPECT_EQ(top_level_windows(program_->id()).size(), 1u);
    const std::vector<HWND> children = child_windows(window_);
    ASSERT_EQ(children.size(), control_count);
    std::copy(children.begin(), children.end(), controls_.begin());
    EXPECT_EQ(text_of(control(label)), L"影视");
    EXPECT_EQ(text_of(control(input)), L"0.02");
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window_, &outer));
    EXPECT_EQ(outer.left, 700);
    EXPECT_EQ(outer.top, 300);

    // The same switcher goes on: its category, its interval, its next category.
    server_control("clear");
    ASSERT_TRUE(pictures_requested(2, 15s));
    EXPECT_EQ(server_log()[0], "/api/yingshi/img.php");
    click(control(type_button));
    EXPECT_EQ(text_of(control(label)), L"随机");
    EXPECT_FALSE(program_->wait_exit(0ms));
}

TEST_F(SwitcherWindow, SecondStartBringsTheOpenWindowToTheFront) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    // The stopped cycle's last apply; after it, no picture is asked for.
    ASSERT_TRUE(eventually([] { return desktop_wallpaper() == image_file; }, 30s));
    server_control("clear");
    ShowWindow(window_, SW_MINIMIZE);
    ASSERT_TRUE(eventually([&] { return IsIconic(window_) != FALSE; }, 5s));

    ASSERT_TRUE(second_start_hands_over());
    EXPECT_TRUE(eventually([&] { return !IsIconic(window_) && IsWindowVisible(window_); }, 5s));
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == window_; }, 5s));
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window_, &outer));
    EXPECT_EQ(outer.left, 1300);
    EXPECT_EQ(outer.top, 20);
    EXPECT_EQ(top_level_windows(program_->id()), std::vector<HWND>{window_});
    // Still stopped.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(server_log().empty());
    EXPECT_FALSE(program_->wait_exit(0ms));
}

// Two starts at the same moment (a double click on the shortcut): the one
// that comes second waits for the first to be ready, then hands over.
TEST_F(SwitcherWindow, TwoStartsAtOnceLeaveOneSwitcher) {
    const std::wstring program = env_path("WALLPAPER_E2E_PROGRAM").wstring();
    Process first(program);
    Process second(program);
    const auto ended = [&] { return first.wait_exit(0ms) || second.wait_exit(0ms); };
    ASSERT_TRUE(eventually(ended, 20s)) << "both starts still run";
    const Process& left = first.wait_exit(0ms) ? second : first;
    const Process& gone = first.wait_exit(0ms) ? first : second;
    EXPECT_EQ(gone.exit_code(), 0u);
    EXPECT_NE(
        wait_for_window(
            left.id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 10s),
        nullptr);
    EXPECT_FALSE(left.wait_exit(1s));
}

TEST_F(SwitcherWindow, SecondStartEndsAStoppedCopyAndSwitchesItself) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(pictures_requested(1));
    set_text(control(input), L"1");  // the second cycle waits 60 s
    ASSERT_TRUE(pictures_requested(2));
    click(control(stop_button));
    const std::string waiting_path = server_log()[1];
    // The first cycle's picture is on the desktop; the second one waits.
    set_desktop_wallpaper(L"");
    ASSERT_TRUE(eventually([&] { return read_file(image_file) == server_control("last"); }, 10s));
    ASSERT_TRUE(PostMessageW(window_, WM_CLOSE, 0, 0));
    HWND notice = wait_for_message_box(L"by Vemrak");
    ASSERT_NE(notice, nullptr) << "no closing notice";
    ASSERT_NO_FATAL_FAILURE(press_ok(notice));
    ASSERT_FALSE(program_->wait_exit(500ms));

    Process second(env_path("WALLPAPER_E2E_PROGRAM").wstring());
    ASSERT_TRUE(program_->wait_exit(10s)) << "the stopped copy did not end";
    EXPECT_EQ(program_->exit_code(), 0u);
    // Its waiting picture never reached the desktop; the image file is whole,
    // that picture or the new copy's first.
    EXPECT_EQ(desktop_wallpaper(), L"");
    const std::string picture = read_file(image_file);
    EXPECT_TRUE(testing::is_served_picture(picture, waiting_path) ||
                testing::is_served_picture(picture, "/img/acg.php"));

    // The second start is the switcher now, with the category and the
    // interval (1 minute) the first one kept; it switches, though the first
    // was stopped.
    EXPECT_FALSE(second.wait_exit(0ms));
    HWND window = wait_for_window(
        second.id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 30s);
    ASSERT_NE(window, nullptr) << "the second start shows no window";
    EXPECT_EQ(text_of(child_windows(window).at(label)), startup_label);
    EXPECT_EQ(text_of(child_windows(window).at(input)), L"1");
    EXPECT_TRUE(eventually(
        [] {
            const std::vector<std::string> log = server_log();
            return std::count(log.begin(), log.end(), "/img/acg.php") >= 3;
        },
        30s));
}

// With the picture server stopped.
// A folder of the user's own for 二次元, the start-up category: chosen in the
// dialog, with a Chinese path, tested and saved, it gives the next picture
// byte for byte, and "图片出处" shows that file's folder in Explorer.
TEST_F(SwitcherWindow, AFolderChosenInTheDialogGivesTheNextPicture) {
    delete_source_settings();
    const std::filesystem::path folder = L"D:\\图片\\二次元";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::set<std::string> pictures;
    for (int i = 0; i < 3; ++i) {
        const std::string bmp = testing::make_bmp(40 + i, 30, 7, static_cast<std::uint32_t>(i));
        write_file(folder / (L"图" + std::to_wstring(i) + L".bmp"), bmp);
        pictures.insert(bmp);
    }
    write_file(folder / L"说明.txt", "not a picture");

    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    PostMessageW(window_, WM_SYSCOMMAND, sources_command, 0);
    HWND dialog = sources_dialog(program_->id(), 15s);
    ASSERT_NE(dialog, nullptr) << "the system menu's command did not open the dialog";
    EXPECT_EQ(title_of(dialog), L"图片来源");
    EXPECT_EQ(text_of(GetDlgItem(dialog, IDC_LABEL_FIRST + 4)), L"二次元");
    // A build with hosts: every category starts on the picture service.
    EXPECT_EQ(text_of(GetDlgItem(dialog, IDC_KIND_FIRST + 4)), L"图片服务");

    choose_source(dialog, 4, L"本地文件夹");
    HWND field = GetDlgItem(dialog, IDC_FIELD_FIRST + 4);
    EXPECT_TRUE(IsWindowVisible(field));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, IDC_BROWSE_FIRST + 4)));
    // Picked with "浏览…": the system's folder picker, its name typed in.
    PostMessageW(GetDlgItem(dialog, IDC_BROWSE_FIRST + 4), BM_CLICK, 0, 0);
    HWND picker = wait_for_window(
        program_->id(), [&](HWND hwnd) { return GetWindow(hwnd, GW_OWNER) == dialog; }, 15s);
    ASSERT_NE(picker, nullptr) << "no folder picker";
    HWND name = nullptr;
    for (HWND child : child_windows(picker)) {
        if (_wcsicmp(class_of(child).c_str(), L"Edit") == 0 && IsWindowVisible(child)) {
            name = child;
            break;
        }
    }
    ASSERT_NE(name, nullptr) << "the folder picker has no name field";
    set_text(name, folder.wstring());
    click(GetDlgItem(picker, IDOK));
    EXPECT_TRUE(eventually([&] { return !IsWindow(picker); }, 10s));
    EXPECT_EQ(text_of(field), folder.wstring());
    click(GetDlgItem(dialog, IDC_SOURCES_TEST));
    HWND result = GetDlgItem(dialog, IDC_RESULT_FIRST + 4);
    EXPECT_TRUE(eventually([&] { return text_of(result).starts_with(L"✓"); }, 30s))
        << to_utf8(text_of(result));
    EXPECT_NE(text_of(result).find(L"3"), std::wstring::npos) << to_utf8(text_of(result));

    click(GetDlgItem(dialog, IDOK));
    ASSERT_TRUE(eventually([&] { return !IsWindow(dialog); }, 5s));
    server_control("clear");
    ASSERT_NO_FATAL_FAILURE(click_next());
    EXPECT_EQ(pictures.count(read_file(image_file)), 1u) << "the picture is none of the folder's";
    EXPECT_EQ(desktop_wallpaper(), image_file);
    EXPECT_TRUE(server_log().empty()) << "the folder's category still asked the server";

    // Explorer, showing the folder the picture came from.
    PostMessageW(window_, WM_SYSCOMMAND, origin_command, 0);
    HWND explorer = nullptr;
    EXPECT_TRUE(eventually(
        [&] {
            HWND found = FindWindowW(L"ExplorerWClass", L"二次元");
            if (found && IsWindowVisible(found)) explorer = found;
            return explorer != nullptr;
        },
        20s))
        << "no Explorer window on the picture's folder";
    if (explorer) PostMessageW(explorer, WM_CLOSE, 0, 0);
    delete_source_settings();
}

// "测试" after a row whose folder is refused: the rows below it are checked
// with what their fields hold now, also when they changed since the last
// "测试".
TEST_F(SwitcherWindow, TestChecksEveryRowAsItStandsNow) {
    delete_source_settings();
    const std::filesystem::path three = L"D:\\图片\\三张";
    const std::filesystem::path one = L"D:\\图片\\一张";
    for (const auto& [folder, count] : {std::pair{three, 3}, std::pair{one, 1}}) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            write_file(folder / (std::to_wstring(i) + L".bmp"),
                       testing::make_bmp(20 + i, 10, 7, static_cast<std::uint32_t>(i)));
        }
    }
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    PostMessageW(window_, WM_SYSCOMMAND, sources_command, 0);
    HWND dialog = sources_dialog(program_->id(), 15s);
    ASSERT_NE(dialog, nullptr);
    for (const int row : {0, 1}) choose_source(dialog, row, L"本地文件夹");
    set_text(GetDlgItem(dialog, IDC_FIELD_FIRST + 0), L"图片");  // no drive: refused
    const struct {
        std::wstring folder;
        std::wstring found;
    } rounds[] = {{three.wstring(), L"✓ 找到 3 张图片"}, {one.wstring(), L"✓ 找到 1 张图片"}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(to_utf8(round.folder));
        set_text(GetDlgItem(dialog, IDC_FIELD_FIRST + 1), round.folder);
        click(GetDlgItem(dialog, IDC_SOURCES_TEST));
        HWND refused = GetDlgItem(dialog, IDC_RESULT_FIRST + 0);
        HWND below = GetDlgItem(dialog, IDC_RESULT_FIRST + 1);
        EXPECT_TRUE(text_of(refused).starts_with(L"✗")) << to_utf8(text_of(refused));
        EXPECT_TRUE(eventually([&] { return text_of(below) == round.found; }, 30s))
            << to_utf8(text_of(below));
    }
    click(GetDlgItem(dialog, IDCANCEL));
    EXPECT_TRUE(eventually([&] { return !IsWindow(dialog); }, 5s));
    for (const auto& folder : {three, one}) std::filesystem::remove_all(folder);
}

class ServerDown : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_THROW(server_control("log"), HttpError) << "the picture server must be stopped";
    }
};

TEST_F(ServerDown, NextButtonKeepsThePicture) {
    write_stand_in();
    ASSERT_NO_FATAL_FAILURE(launch());
    expect_next_changes_nothing("server down");
}

// A source that cannot be reached is told in the window: after three failed
// cycles the label names the category and why, and it stays so while they
// fail.
TEST_F(ServerDown, FailedCyclesAreToldInTheLabel) {
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::wstring category = text_of(control(label));
    set_text(control(input), L"0.02");  // a cycle every 1.2 s
    const auto told = [&] { return text_of(control(label)).starts_with(category + L"："); };
    EXPECT_TRUE(eventually(told, 90s)) << to_utf8(text_of(control(label)));
    EXPECT_GT(text_of(control(label)).size(), category.size() + 1);
}

// With no drive D: in the Wine prefix.
class NoDriveD : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_EQ(GetFileAttributesW(L"D:\\"), INVALID_FILE_ATTRIBUTES)
            << "drive D: must be unmapped";
    }
};

// Without D: the pictures go to 壁纸 in the user's Pictures folder; the first
// such start says so once, naming the folder and why.
TEST_F(NoDriveD, UsesThePicturesFolderAndSaysSoOnce) {
    const std::filesystem::path folder = to_utf16(user_pictures_folder()) + L"\\壁纸";
    std::filesystem::remove_all(folder);
    start_program();
    HWND notice = wait_for_message_box(L"壁纸切换");
    ASSERT_NE(notice, nullptr) << "no notice";
    const std::vector<std::wstring> texts = static_texts(notice);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with(L"图片不能保存到 D:\\壁纸（")) << to_utf8(texts[0]);
    EXPECT_TRUE(texts[0].ends_with(L"），改为保存到“图片”文件夹中的 " + folder.wstring() + L"。"))
        << to_utf8(texts[0]);
    ASSERT_NO_FATAL_FAILURE(press_ok(notice));
    window_ = wait_for_window(
        program_->id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 30s);
    ASSERT_NE(window_, nullptr) << "the control window did not appear";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder / L"img.jpg"); }, 40s))
        << "no picture in " << to_utf8(folder.wstring());
    program_.reset();

    // The next start uses it without a word: its window comes, with no box.
    start_program();
    window_ = wait_for_window(
        program_->id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 30s);
    ASSERT_NE(window_, nullptr) << "the control window did not appear again";
    for (HWND hwnd : top_level_windows(program_->id())) {
        EXPECT_FALSE(is_message_box(hwnd, L"壁纸切换")) << "the notice came again";
    }
}

// ---- The menu's items as switches of a later start, and in the menus ----

// A portable copy whose five categories take a folder of three pictures; the
// interval is an hour, so only "下一张" and the switches change the picture.
class MenuSwitches : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        std::filesystem::remove_all(folder_);
        std::filesystem::remove_all(pictures_);
        std::filesystem::remove_all(image_folder / L"收藏");
        std::filesystem::remove_all(env_path("LOCALAPPDATA") / L"WallpaperSwitcher" / L"history");
        std::filesystem::create_directories(folder_);
        std::filesystem::create_directories(pictures_);
        for (std::uint32_t serial = 1; serial <= 3; ++serial) {
            write_file(pictures_ / (L"p" + std::to_wstring(serial) + L".bmp"),
                       testing::make_bmp(8, 8, 7, serial));
        }
        std::filesystem::copy_file(program_path(), exe());
        std::string ini = "[switcher]\r\ninterval=60\r\n";
        for (const char* key : {"yingshi", "suiji", "nvsheng", "fengjing", "erciyuan"}) {
            ini += std::string("[") + key +
                   "]\r\nsource=folder\r\nfolder=" + to_utf8(pictures_.wstring()) + "\r\n";
        }
        write_file(folder_ / L"wallpaper-switcher.ini", ini);
    }
    void TearDown() override {
        program_.reset();
        std::filesystem::remove_all(folder_);
    }
    std::wstring exe() const { return (folder_ / L"wallpaper-switcher.exe").wstring(); }
    // A later start with `switches`; it ends once it has handed them over.
    void hand_over(const std::wstring& switches) {
        const Process later(exe(), nullptr, switches);
        ASSERT_TRUE(later.wait_exit(30s)) << to_utf8(switches) << " did not end";
        EXPECT_EQ(later.exit_code(), 0u) << to_utf8(switches);
    }
    std::string shown() const { return read_file(image_file); }
    // Starts the copy and stops its switching once the start's own cycle has
    // saved its picture to the image file (it then waits the interval, an
    // hour): a save of that cycle landing after a press, as on a slow
    // machine, would leave in the file a picture the desktop never showed.
    void launch_stopped() {
        std::error_code ignored;
        std::filesystem::remove(image_file, ignored);
        ASSERT_NO_FATAL_FAILURE(launch(exe()));
        ASSERT_TRUE(eventually(
            [&] {
                try {
                    return from_folder(shown());
                } catch (const std::exception&) {
                    return false;  // not there yet, or being replaced
                }
            },
            30s))
            << "the start's cycle saved no picture";
        click(control(stop_button));
    }
    bool from_folder(const std::string& bytes) const {
        for (std::uint32_t serial = 1; serial <= 3; ++serial) {
            if (bytes == testing::make_bmp(8, 8, 7, serial)) return true;
        }
        return false;
    }

    const std::filesystem::path folder_ = L"D:\\菜单";
    const std::filesystem::path pictures_ = L"D:\\三张";
};

TEST_F(MenuSwitches, PreviousKeepRefuseAndQuitReachTheRunningCopy) {
    ASSERT_NO_FATAL_FAILURE(launch_stopped());
    ASSERT_NO_FATAL_FAILURE(click_next());
    const std::string first = shown();
    ASSERT_TRUE(from_folder(first));
    ASSERT_NO_FATAL_FAILURE(click_next());
    ASSERT_NE(shown(), first);

    // --previous: the bytes of the picture shown before are on the desktop.
    ASSERT_NO_FATAL_FAILURE(hand_over(L"--previous"));
    EXPECT_TRUE(eventually([&] { return shown() == first; }, 30s)) << "not the picture before";

    // --keep: a copy in the favourites folder; the first time it says where.
    HWND where = ask_until_message_box(L"收藏这张", [&] { hand_over(L"--keep"); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(where, nullptr) << "the first keep did not say where";
    const std::vector<std::wstring> texts = static_texts(where);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0].find(L"D:\\壁纸\\收藏\\"), std::wstring::npos) << to_utf8(texts[0]);
    ASSERT_NO_FATAL_FAILURE(press_ok(where));
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(image_folder / L"收藏")) {
        kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), first);

    // --refuse: the next picture comes at once, and the refused one never
    // again, over many pictures from the folder of three.
    ASSERT_NO_FATAL_FAILURE(hand_over(L"--refuse"));
    ASSERT_TRUE(eventually([&] { return shown() != first && from_folder(shown()); }, 30s));
    std::set<std::string> seen;
    for (int picture = 0; picture < 12; ++picture) {
        ASSERT_NO_FATAL_FAILURE(click_next());
        seen.insert(shown());
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen.contains(first));
    EXPECT_NE(read_file(folder_ / L"refused-pictures.json").find("file:"), std::string::npos);

    // --quit: the process ends.
    ASSERT_NO_FATAL_FAILURE(hand_over(L"--quit"));
    EXPECT_TRUE(program_->wait_exit(30s)) << "--quit did not end the running copy";
}

TEST_F(MenuSwitches, QuitWithNoCopyRunningSaysSoAndStartsNothing) {
    program_.emplace(exe(), nullptr, L"--quit");
    HWND box = wait_for_message_box(L"壁纸切换");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(static_texts(box), std::vector<std::wstring>{L"壁纸切换没有在运行。"});
    for (HWND hwnd : top_level_windows(program_->id())) {
        EXPECT_FALSE(title_of(hwnd).starts_with(title_prefix)) << "the control window appeared";
    }
    ASSERT_NO_FATAL_FAILURE(press_ok(box));
    ASSERT_TRUE(program_->wait_exit(10s));
    EXPECT_EQ(program_->exit_code(), 0u);
}

// A switch with no copy running starts the program, which then acts on it.
TEST_F(MenuSwitches, ASwitchWithNoCopyRunningStartsTheProgramFirst) {
    program_.emplace(exe(), nullptr, L"--history");
    HWND history = wait_for_window(
        program_->id(), [](HWND hwnd) { return title_of(hwnd) == L"最近的壁纸"; }, 30s);
    ASSERT_NE(history, nullptr) << "no history window";
    ASSERT_NE(
        wait_for_window(
            program_->id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 5s),
        nullptr);
    PostMessageW(history, WM_COMMAND, IDCANCEL, 0);
}

// The right-click menu opens from the keyboard too, and its first item is
// "上一张"; the system menu's items run the same steps: "收藏这张" (0x0170)
// and "退出" (0x01C0).
TEST_F(MenuSwitches, TheMenusCarryTheSameItems) {
    ASSERT_NO_FATAL_FAILURE(launch_stopped());
    ASSERT_NO_FATAL_FAILURE(click_next());
    const std::string first = shown();
    ASSERT_NO_FATAL_FAILURE(click_next());
    const std::string second = shown();
    // As the menu key sends it: no mouse position.
    PostMessageW(window_, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window_), -1);
    HWND popup = nullptr;
    ASSERT_TRUE(eventually(
        [&] { return (popup = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(popup); }, 10s))
        << "no menu";
    PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_TRUE(eventually([&] { return shown() == first; }, 30s)) << "上一张 did not go back";

    // While 上一张's step runs, the item is greyed and the command does nothing.
    HWND where = ask_until_message_box(L"收藏这张",
                                       [&] { PostMessageW(window_, WM_SYSCOMMAND, 0x0170, 0); });
    ASSERT_NE(where, nullptr) << "收藏这张 did not keep the picture";
    ASSERT_NO_FATAL_FAILURE(press_ok(where));
    std::set<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(image_folder / L"收藏")) {
        kept.insert(read_file(entry.path()));
    }
    EXPECT_EQ(kept, std::set<std::string>{first});
    EXPECT_NE(first, second);

    PostMessageW(window_, WM_SYSCOMMAND, 0x01C0, 0);
    EXPECT_TRUE(program_->wait_exit(30s)) << "退出 did not end the program";
}

// The dialog's check box for metered connections: off on a fresh setup,
// kept where the settings live once saved, and shown as kept next time.
TEST_F(SwitcherWindow, TheMeteredCheckBoxIsKeptWithTheSettings) {
    delete_registry_value(L"MeteredDownloads");
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(stop_after_first_fetch());
    for (const bool tick : {true, false}) {
        PostMessageW(window_, WM_SYSCOMMAND, sources_command, 0);
        HWND dialog = sources_dialog(program_->id(), 15s);
        ASSERT_NE(dialog, nullptr) << "the system menu's command did not open the dialog";
        HWND box = GetDlgItem(dialog, IDC_METERED_DOWNLOADS);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(text_of(box), L"按流量计费或省电时也下载新图片");
        EXPECT_TRUE(IsWindowVisible(box));
        EXPECT_EQ(SendMessageW(box, BM_GETCHECK, 0, 0), tick ? BST_UNCHECKED : BST_CHECKED);
        click(box);
        click(GetDlgItem(dialog, IDOK));
        ASSERT_TRUE(eventually([&] { return !IsWindow(dialog); }, 5s));
        EXPECT_EQ(registry_value(L"MeteredDownloads"), tick ? L"1" : L"0");
    }
    delete_registry_value(L"MeteredDownloads");
}

}  // namespace
}  // namespace wallpaper::e2e
