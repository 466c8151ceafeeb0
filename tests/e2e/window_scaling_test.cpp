// The control window made in this process, on the path the systems before
// Windows 10 1607 take: no per-window DPI calls, the monitor's DPI from
// GetDpiForMonitor. Wine gives every monitor the system DPI, so the monitor's
// DPI is supplied here, other than the system's; the window, its font and its
// answers to the system's messages are the program's own.
#include <gtest/gtest.h>

#include <windows.h>
// commctrl.h builds on the types windows.h declares.
#include <commctrl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "window/control_window.h"
#include "window/dpi.h"

namespace wallpaper {
namespace {

constexpr DWORD window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD window_ex_style = WS_EX_LAYERED;

// The monitor's DPI the older systems report; set per test.
UINT monitor_dpi = 0;

HRESULT WINAPI fake_dpi_for_monitor(HMONITOR, int, UINT* x, UINT* y) {
    *x = *y = monitor_dpi;
    return S_OK;
}

// The window at each scale, worked out by hand from its design at 96 DPI: a
// client area of 218 x 55; "换一类" at (0, 0) and "下一张" at (63, 0) in the
// upper row; "停止切换" at (0, 30), the label at (85, 30) and the field at
// (153, 30) in the lower row, 25 high. Each figure times the scale, to the
// nearest pixel, halves up.
struct Layout {
    UINT dpi;
    SIZE client;
    POINT type, next, stop, label, input;
    int row;  // the lower row's height: no control is taller
};
constexpr Layout layouts[] = {
    {96, {218, 55}, {0, 0}, {63, 0}, {0, 30}, {85, 30}, {153, 30}, 25},
    // 218 x 1.25 = 272.5, 55 x 1.25 = 68.75, 63 x 1.25 = 78.75, 30 x 1.25 = 37.5,
    // 85 x 1.25 = 106.25, 153 x 1.25 = 191.25, 25 x 1.25 = 31.25
    {120, {273, 69}, {0, 0}, {79, 0}, {0, 38}, {106, 38}, {191, 38}, 31},
    // 55 x 1.5 = 82.5, 63 x 1.5 = 94.5, 85 x 1.5 = 127.5, 153 x 1.5 = 229.5, 25 x 1.5 = 37.5
    {144, {327, 83}, {0, 0}, {95, 0}, {0, 45}, {128, 45}, {230, 45}, 38},
    {192, {436, 110}, {0, 0}, {126, 0}, {0, 60}, {170, 60}, {306, 60}, 50},
};

const Layout& layout_at(UINT dpi) {
    for (const Layout& layout : layouts) {
        if (layout.dpi == dpi) return layout;
    }
    ADD_FAILURE() << "no layout worked out for " << dpi << " DPI";
    return layouts[0];
}

// A control's rectangle in its window's client area.
RECT client_rect_of(HWND control) {
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The system's message font height, as SystemParametersInfoW gives it for
// the system DPI.
LONG system_font_height() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    EXPECT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    return metrics.lfMessageFont.lfHeight;
}

LOGFONTW font_of(HWND control) {
    LOGFONTW font{};
    const auto handle = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(GetObjectW(handle, sizeof font, &font), static_cast<int>(sizeof font));
    return font;
}

// What a brush paints (system brushes tell GetObject nothing under Wine).
COLORREF colour_of(HBRUSH brush) {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP pixel = CreateCompatibleBitmap(screen, 1, 1);
    HGDIOBJ previous = SelectObject(memory, pixel);
    const RECT one{0, 0, 1, 1};
    FillRect(memory, &one, brush);
    const COLORREF painted = GetPixel(memory, 0, 0);
    SelectObject(memory, previous);
    DeleteObject(pixel);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return painted;
}

class OlderSystem : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = dpi_calls();
        dpi_calls() = DpiCalls{.dpi_for_monitor = &fake_dpi_for_monitor};
        // Other than the system's, and not a simple double of it.
        monitor_dpi = system_dpi() == 144 ? 120 : 144;
        folder_ = std::filesystem::temp_directory_path() / L"wallpaper-scaling-test";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        window_.reset();
        switcher_.reset();
        dpi_calls() = saved_;
        std::filesystem::remove_all(folder_);
    }

    void open_window() {
        SwitcherSettings settings;
        settings.path = to_utf8(folder_.wstring());
        settings.set_wallpaper = [](const std::string&) {};
        switcher_.emplace(std::move(settings));
        // Never shown: Wine waits for a window manager when a shown window
        // goes, and the virtual screen has none.
        window_.emplace(GetModuleHandleW(nullptr), *switcher_, SW_HIDE, POINT{100, 100}, [] {});
        controls_.clear();
        EnumChildWindows(
            window_->hwnd(),
            [](HWND child, LPARAM list) -> BOOL {
                reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&controls_));
        ASSERT_EQ(controls_.size(), 5u);
    }

    // The client area and each control where the table puts them at `dpi`.
    void expect_layout(UINT dpi) {
        const Layout& want = layout_at(dpi);
        SCOPED_TRACE(std::to_string(dpi) + " DPI");
        RECT client{};
        ASSERT_TRUE(GetClientRect(window_->hwnd(), &client));
        EXPECT_EQ(client.right, want.client.cx);
        EXPECT_EQ(client.bottom, want.client.cy);
        const struct {
            const char* name;
            HWND control;
            POINT at;
            std::optional<LONG> ends_by;  // where the next control in its row begins
        } controls[] = {
            {"换一类", controls_[0], want.type, want.next.x},
            {"下一张", controls_[1], want.next, std::nullopt},
            {"停止切换", controls_[2], want.stop, want.label.x},
            {"label", controls_[3], want.label, want.input.x},
            {"field", controls_[4], want.input, std::nullopt},
        };
        for (const auto& c : controls) {
            SCOPED_TRACE(c.name);
            const RECT rect = client_rect_of(c.control);
            EXPECT_EQ(rect.left, c.at.x);
            EXPECT_EQ(rect.top, c.at.y);
            EXPECT_GT(rect.right, rect.left);
            EXPECT_GT(rect.bottom, rect.top);
            EXPECT_LE(rect.bottom - rect.top, want.row);
            if (c.ends_by) {
                EXPECT_LE(rect.right, *c.ends_by);
            }
        }
    }

    DpiCalls saved_;
    std::filesystem::path folder_;
    std::optional<WallpaperSwitcher> switcher_;
    std::optional<ControlWindow> window_;
    std::vector<HWND> controls_;
};

TEST_F(OlderSystem, FontFollowsTheMonitorsDpi) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    const LONG system_height = system_font_height();
    const LONG expected =
        MulDiv(system_height, static_cast<int>(monitor_dpi), static_cast<int>(system_dpi()));
    ASSERT_NE(expected, system_height);
    for (HWND control : controls_) EXPECT_EQ(font_of(control).lfHeight, expected);
}

// At each scale the window opens on, the figures of the table.
TEST_F(OlderSystem, LayoutAtEachScaleIsTheDesignScaled) {
    for (const Layout& layout : layouts) {
        monitor_dpi = layout.dpi;
        window_.reset();
        switcher_.reset();
        ASSERT_NO_FATAL_FAILURE(open_window());
        expect_layout(layout.dpi);
    }
}

// Windows 8.1 moves the window to another scale with WM_DPICHANGED alone (it
// never asks WM_GETDPISCALEDSIZE): the system's suggested rectangle is taken
// whole, whatever its size, and the inside is laid out for the new scale.
TEST_F(OlderSystem, MovingToAnotherScaleTakesTheSuggestedRectangleWhole) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    const UINT next_dpi = 192;
    const RECT suggested{60, 70, 60 + 470, 70 + 150};
    monitor_dpi = next_dpi;
    SendMessageW(window_->hwnd(), WM_DPICHANGED, MAKEWPARAM(next_dpi, next_dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window_->hwnd(), &outer));
    EXPECT_TRUE(EqualRect(&outer, &suggested))
        << outer.left << ' ' << outer.top << ' ' << outer.right << ' ' << outer.bottom;
    EXPECT_EQ(font_of(controls_[0]).lfHeight,
              MulDiv(system_font_height(), next_dpi, static_cast<int>(system_dpi())));
    // The controls at 192 DPI (the client area is the suggestion's).
    const Layout& want = layout_at(next_dpi);
    for (const auto& [control, at] :
         {std::pair{controls_[0], want.type}, std::pair{controls_[1], want.next},
          std::pair{controls_[2], want.stop}, std::pair{controls_[3], want.label},
          std::pair{controls_[4], want.input}}) {
        const RECT rect = client_rect_of(control);
        EXPECT_EQ(rect.left, at.x);
        EXPECT_EQ(rect.top, at.y);
        EXPECT_LE(rect.bottom - rect.top, want.row);
    }
}

// Windows 10 1703 and later ask the window's size at the new scale first
// (WM_GETDPISCALEDSIZE): the table's client area in the frame the system
// gives at that scale.
TEST_F(OlderSystem, OnWindows10TheSizeAskedForFirstIsTheLayoutsOwn) {
    using Adjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    const auto adjust = reinterpret_cast<Adjust>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    if (!adjust) GTEST_SKIP() << "this system has no AdjustWindowRectExForDpi";
    dpi_calls().adjust_for_dpi = adjust;
    ASSERT_NO_FATAL_FAILURE(open_window());
    for (const UINT dpi : {120u, 144u, 192u}) {
        SCOPED_TRACE(dpi);
        SIZE size{};
        ASSERT_TRUE(SendMessageW(window_->hwnd(), WM_GETDPISCALEDSIZE, dpi,
                                 reinterpret_cast<LPARAM>(&size)));
        RECT frame{};
        ASSERT_TRUE(adjust(&frame, window_style, FALSE, window_ex_style, dpi));
        const Layout& want = layout_at(dpi);
        EXPECT_EQ(size.cx, want.client.cx + (frame.right - frame.left));
        EXPECT_EQ(size.cy, want.client.cy + (frame.bottom - frame.top));
    }
}

// The label's and the field's backgrounds are the system's colours of the
// moment, not those the window started with.
TEST_F(OlderSystem, BackgroundsFollowAChangeOfSystemColours) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    // The system's colours as they were, put back at the end whatever fails:
    // they belong to the whole Wine prefix.
    struct Restore {
        int elements[2] = {COLOR_BTNFACE, COLOR_WINDOW};
        COLORREF before[2] = {GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_WINDOW)};
        ~Restore() { SetSysColors(2, elements, before); }
    } restore;
    const COLORREF after[] = {RGB(0x20, 0x60, 0x40), RGB(0x30, 0x30, 0x70)};
    ASSERT_TRUE(SetSysColors(2, restore.elements, after));

    // The brushes are read before the colours are put back: the system
    // replaces its brushes when the colours change.
    HDC dc = GetDC(window_->hwnd());
    // The label (a static control) and the field (an edit control).
    const auto label_brush = reinterpret_cast<HBRUSH>(
        SendMessageW(window_->hwnd(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(controls_[3])));
    const COLORREF label_back = GetBkColor(dc);
    const auto field_brush = reinterpret_cast<HBRUSH>(
        SendMessageW(window_->hwnd(), WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(controls_[4])));
    const COLORREF field_back = GetBkColor(dc);
    ReleaseDC(window_->hwnd(), dc);

    EXPECT_EQ(colour_of(label_brush), after[0]);
    EXPECT_EQ(label_back, after[0]);
    EXPECT_EQ(colour_of(field_brush), after[1]);
    EXPECT_EQ(field_back, after[1]);
}

// The same window for the label's tooltip, which names where the picture on
// the desktop came from.
using LabelTooltip = OlderSystem;

// The tooltip of `tool` (a window) in `tooltips`, as the system would show it.
std::wstring tip_text(HWND tooltips, HWND owner, HWND tool) {
    wchar_t text[512]{};
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = text;
    SendMessageW(tooltips, TTM_GETTEXTW, std::size(text), reinterpret_cast<LPARAM>(&info));
    return text;
}

HWND tooltips_of(HWND owner) {
    struct Search {
        HWND owner;
        HWND found = nullptr;
    } search{owner};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            wchar_t name[64]{};
            GetClassNameW(hwnd, name, 64);
            if (_wcsicmp(name, TOOLTIPS_CLASSW) == 0 && GetWindow(hwnd, GW_OWNER) == s->owner) {
                s->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

TEST_F(LabelTooltip, NamesTheOriginOfThePictureOnTheDesktop) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    HWND label = controls_[3];
    // Before the first picture there is nothing to name.
    window_->show_origin(L"");
    EXPECT_EQ(tooltips_of(window_->hwnd()), nullptr);

    const std::wstring bing = L"某地的风景，某国 (© 摄影师/图片社)";
    window_->show_origin(bing);
    HWND tooltips = tooltips_of(window_->hwnd());
    ASSERT_NE(tooltips, nullptr) << "no tooltip for the label";
    EXPECT_EQ(tip_text(tooltips, window_->hwnd(), label), bing);
    // The label takes the mouse, so the tooltip sees it there.
    EXPECT_TRUE(GetWindowLongW(label, GWL_STYLE) & SS_NOTIFY);

    // The next picture's origin replaces it; no second tooltip is made.
    window_->show_origin(L"图2.bmp");
    EXPECT_EQ(tooltips_of(window_->hwnd()), tooltips);
    EXPECT_EQ(tip_text(tooltips, window_->hwnd(), label), L"图2.bmp");
}

}  // namespace
}  // namespace wallpaper
