// The control window's geometry at the screen's scale, read back through
// Win32 from the running program. run_e2e.sh runs these tests at 96 DPI on a
// 1920x1080 screen, then at 144, 168 and 192 DPI on 1920x1080 and at 120 DPI
// on 1366x768:
//   WALLPAPER_E2E_DPI              the DPI the run set up for Wine
//   WALLPAPER_E2E_SCREEN           the screen's size, as WIDTHxHEIGHT
//   WALLPAPER_E2E_GEOMETRY_OUT     (optional) where the figures are written
//   WALLPAPER_E2E_GEOMETRY_REFERENCE (optional) the figures of a 96 DPI run,
//                                  which the control sizes here must scale
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win_text.h"
#include "tests/e2e/window_driver.h"

namespace wallpaper::e2e {
namespace {

// Physical pixels for every window of every process, as the program sees
// them; without this Wine hands a DPI-unaware caller scaled-down figures.
bool per_monitor_aware() {
    return GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) ==
           DPI_AWARENESS_PER_MONITOR_AWARE;
}

// Set once, before any test: the process's awareness, or (where the system
// has settled it already) this thread's.
const bool aware = [] {
    if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
        SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }
    return per_monitor_aware();
}();

constexpr int design_dpi = 96;
constexpr SIZE design_client{218, 55};
constexpr POINT design_origin{1300, 20};

struct ControlDesign {
    const char* name;
    COLORREF colour;
    POINT at;  // at 96 DPI
};

// In the order the window creates them.
constexpr std::array<ControlDesign, 5> designs{{
    {"b1", RGB(0x00, 0xf2, 0x35), {0, 0}},
    {"b2", RGB(0x00, 0x00, 0xff), {63, 0}},
    {"b3", RGB(0xff, 0x00, 0x00), {0, 30}},
    {"label", RGB(0x9e, 0x3d, 0xff), {85, 30}},
    {"input", RGB(0xff, 0xaf, 0x0a), {153, 30}},
}};
constexpr std::size_t button_count = 3;

int scaled(int units, int dpi) { return MulDiv(units, dpi, design_dpi); }
int width(const RECT& r) { return r.right - r.left; }
int height(const RECT& r) { return r.bottom - r.top; }

std::string describe(const RECT& r) {
    std::ostringstream out;
    out << r.left << ' ' << r.top << ' ' << r.right << ' ' << r.bottom;
    return out.str();
}

int env_int(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return std::stoi(value);
}

SIZE env_screen() {
    const char* value = std::getenv("WALLPAPER_E2E_SCREEN");
    if (!value || !*value) throw std::runtime_error("WALLPAPER_E2E_SCREEN is not set");
    const std::string text = value;
    const std::size_t x = text.find('x');
    return {std::stoi(text.substr(0, x)), std::stoi(text.substr(x + 1))};
}

// Lines of "name left top right bottom".
std::map<std::string, RECT> read_figures(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, RECT> figures;
    std::string name;
    RECT r{};
    while (in >> name >> r.left >> r.top >> r.right >> r.bottom) figures[name] = r;
    return figures;
}

// The smallest box around the pixels within `tolerance` of `colour`, in a
// picture `columns` wide; nullopt when there are none.
std::optional<RECT> colour_box(const std::vector<COLORREF>& pixels, int columns, COLORREF colour,
                               double tolerance) {
    std::optional<RECT> box;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const double r = GetRValue(pixels[i]) - GetRValue(colour);
        const double g = GetGValue(pixels[i]) - GetGValue(colour);
        const double b = GetBValue(pixels[i]) - GetBValue(colour);
        if (r * r + g * g + b * b > tolerance * tolerance) continue;
        const int x = static_cast<int>(i) % columns;
        const int y = static_cast<int>(i) / columns;
        if (!box) box = RECT{x, y, x + 1, y + 1};
        box->left = std::min<LONG>(box->left, x);
        box->top = std::min<LONG>(box->top, y);
        box->right = std::max<LONG>(box->right, x + 1);
        box->bottom = std::max<LONG>(box->bottom, y + 1);
    }
    return box;
}

// One program for the whole suite: every test looks at the same window.
class WindowGeometry : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* program = std::getenv("WALLPAPER_E2E_PROGRAM");
        if (!program || !*program) return;
        program_ = new Process(to_utf16(program));
        window_ = wait_for_window(
            program_->id(),
            [](HWND hwnd) { return title_of(hwnd).starts_with(L"壁纸切---by vemrak--->"); }, 30s);
        if (!window_) return;
        const std::vector<HWND> children = child_windows(window_);
        if (children.size() == designs.size()) {
            std::copy(children.begin(), children.end(), controls_.begin());
        }
    }
    static void TearDownTestSuite() {
        delete program_;
        program_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(aware && per_monitor_aware()) << "the tests cannot read physical pixels";
        ASSERT_NE(window_, nullptr) << "the control window did not appear";
        ASSERT_NE(controls_[0], nullptr) << "the window does not have its five controls";
        dpi_ = env_int("WALLPAPER_E2E_DPI");
    }

    static RECT client_rect() {
        RECT client{};
        GetClientRect(window_, &client);
        return client;
    }
    static RECT window_rect() {
        RECT outer{};
        GetWindowRect(window_, &outer);
        return outer;
    }
    static RECT work_area() {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor);
        return monitor.rcWork;
    }

    static inline Process* program_ = nullptr;
    static inline HWND window_ = nullptr;
    static inline std::array<HWND, designs.size()> controls_{};
    int dpi_ = design_dpi;
};

TEST_F(WindowGeometry, RunsAtTheScreenAndScaleSetUp) {
    // The scale programs started now get. (Wine answers GetDpiForWindow for
    // another process's window from a stale figure, so the program's own
    // scale shows in its client area, below.)
    EXPECT_EQ(static_cast<int>(GetDpiForSystem()), dpi_);
    const SIZE screen = env_screen();
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), screen.cx);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), screen.cy);

    // The figures, for the log and for the runs at other scales.
    std::ostringstream figures;
    figures << "dpi " << dpi_ << " 0 0 0\n";
    figures << "work " << describe(work_area()) << '\n';
    figures << "window " << describe(window_rect()) << '\n';
    figures << "client " << describe(client_rect()) << '\n';
    for (std::size_t i = 0; i < designs.size(); ++i) {
        figures << designs[i].name << ' ' << describe(rect_in_parent(controls_[i])) << '\n';
    }
    std::cout << figures.str();
    if (const char* out = std::getenv("WALLPAPER_E2E_GEOMETRY_OUT"); out && *out) {
        std::ofstream(out) << figures.str();
    }
}

TEST_F(WindowGeometry, ScalesTheClientAreaAndPositions) {
    const RECT client = client_rect();
    EXPECT_EQ(width(client), scaled(design_client.cx, dpi_));
    EXPECT_EQ(height(client), scaled(design_client.cy, dpi_));
    for (std::size_t i = 0; i < designs.size(); ++i) {
        const RECT at = rect_in_parent(controls_[i]);
        EXPECT_EQ(at.left, scaled(designs[i].at.x, dpi_)) << designs[i].name;
        EXPECT_EQ(at.top, scaled(designs[i].at.y, dpi_)) << designs[i].name;
    }
}

TEST_F(WindowGeometry, ScalesTheControlSizes) {
    const char* reference = std::getenv("WALLPAPER_E2E_GEOMETRY_REFERENCE");
    if (!reference || !*reference) GTEST_SKIP() << "no figures of a 96 DPI run to compare with";
    const std::map<std::string, RECT> at_96 = read_figures(reference);
    ASSERT_EQ(at_96.at("dpi").left, design_dpi);
    for (std::size_t i = 0; i < designs.size(); ++i) {
        const RECT now = rect_in_parent(controls_[i]);
        const RECT then = at_96.at(designs[i].name);
        // The label is as wide and as tall as its text, and each size of a
        // font rounds its glyphs its own way; every other figure scales.
        const int slack =
            designs[i].name == std::string("label") ? 2 + scaled(width(then), dpi_) / 12 : 1;
        EXPECT_NEAR(width(now), scaled(width(then), dpi_), slack) << designs[i].name;
        EXPECT_NEAR(height(now), scaled(height(then), dpi_), slack) << designs[i].name;
    }
}

TEST_F(WindowGeometry, KeepsTheControlsApartAndInTheirRows) {
    const RECT client = client_rect();
    const int lower_row = scaled(30, dpi_);
    for (std::size_t i = 0; i < designs.size(); ++i) {
        const RECT a = rect_in_parent(controls_[i]);
        EXPECT_GT(width(a), 0) << designs[i].name;
        EXPECT_GT(height(a), 0) << designs[i].name;
        // Whole rows: the upper row ends above the lower, the lower inside
        // the window. Only the field and the second button may run past the
        // right edge, as they do at 96 DPI.
        if (designs[i].at.y == 0) {
            EXPECT_LE(a.bottom, lower_row) << designs[i].name;
        }
        EXPECT_LE(a.bottom, client.bottom) << designs[i].name;
        if (i != 1 && i != 4) {
            EXPECT_LE(a.right, client.right) << designs[i].name;
        }
        for (std::size_t j = i + 1; j < designs.size(); ++j) {
            const RECT b = rect_in_parent(controls_[j]);
            RECT common{};
            EXPECT_FALSE(IntersectRect(&common, &a, &b))
                << designs[i].name << " (" << describe(a) << ") overlaps " << designs[j].name
                << " (" << describe(b) << ")";
        }
    }
}

TEST_F(WindowGeometry, OpensWhollyInsideTheWorkAreaAsNearAsItCanTo1300And20) {
    const RECT work = work_area();
    const RECT outer = window_rect();
    EXPECT_GE(outer.left, work.left);
    EXPECT_GE(outer.top, work.top);
    EXPECT_LE(outer.right, work.right) << describe(outer) << " in " << describe(work);
    EXPECT_LE(outer.bottom, work.bottom) << describe(outer) << " in " << describe(work);
    // The least move from (1300, 20) that brings it inside.
    EXPECT_EQ(outer.left, std::min<LONG>(design_origin.x, work.right - width(outer)));
    EXPECT_EQ(outer.top, std::min<LONG>(design_origin.y, work.bottom - height(outer)));
}

// What a user sees: each button's caption in its colour, clear of the
// button's edges and of the window's edge, so no part of it is cut off.
TEST_F(WindowGeometry, ShowsEveryCaptionWhole) {
    constexpr double tolerance = 40;  // as in the colour test at 96 DPI
    RECT visible = client_rect();
    MapWindowPoints(window_, HWND_DESKTOP, reinterpret_cast<POINT*>(&visible), 2);
    const int frame = GetSystemMetricsForDpi(SM_CXEDGE, static_cast<UINT>(dpi_));
    for (std::size_t i = 0; i < button_count; ++i) {
        RECT box{};
        ASSERT_TRUE(GetWindowRect(controls_[i], &box));
        IntersectRect(&box, &box, &visible);
        std::optional<RECT> caption;
        // Until the window has painted.
        eventually(
            [&] {
                caption = colour_box(screen_pixels(box), width(box), designs[i].colour, tolerance);
                return caption.has_value();
            },
            10s);
        ASSERT_TRUE(caption.has_value()) << designs[i].name << ": no caption to be seen";
        const std::string where = std::string(designs[i].name) + ": caption at " +
                                  describe(*caption) + " in a visible " +
                                  std::to_string(width(box)) + "x" + std::to_string(height(box));
        EXPECT_GE(caption->left, frame) << where;
        EXPECT_LE(caption->right, width(box) - frame) << where;
        EXPECT_GE(caption->top, frame) << where;
        EXPECT_LE(caption->bottom, height(box) - frame) << where;
    }
}

}  // namespace
}  // namespace wallpaper::e2e
