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
#include <vector>

#include "platform/win_text.h"
#include "switcher/wallpaper_switcher.h"
#include "window/control_window.h"
#include "window/dpi.h"

namespace wallpaper {
namespace {

constexpr SIZE design_client{218, 55};
constexpr DWORD window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD window_ex_style = WS_EX_LAYERED;

// The monitor's DPI the older systems report; set per test.
UINT monitor_dpi = 0;

HRESULT WINAPI fake_dpi_for_monitor(HMONITOR, int, UINT* x, UINT* y) {
    *x = *y = monitor_dpi;
    return S_OK;
}

int scaled(int units, UINT dpi) { return MulDiv(units, static_cast<int>(dpi), 96); }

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

    DpiCalls saved_;
    std::filesystem::path folder_;
    std::optional<WallpaperSwitcher> switcher_;
    std::optional<ControlWindow> window_;
    std::vector<HWND> controls_;
};

TEST_F(OlderSystem, FontAndLayoutFollowTheMonitorsDpi) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    const LONG system_height = system_font_height();
    const LONG expected =
        MulDiv(system_height, static_cast<int>(monitor_dpi), static_cast<int>(system_dpi()));
    ASSERT_NE(expected, system_height);
    for (HWND control : controls_) EXPECT_EQ(font_of(control).lfHeight, expected);

    RECT client{};
    ASSERT_TRUE(GetClientRect(window_->hwnd(), &client));
    EXPECT_EQ(client.right, scaled(design_client.cx, monitor_dpi));
    EXPECT_EQ(client.bottom, scaled(design_client.cy, monitor_dpi));
}

TEST_F(OlderSystem, MovingToAnotherScaleTakesTheSuggestedRectangleWhole) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    const UINT next_dpi = 192;
    // The size asked for first (Windows 10 1703 on) is the layout's own.
    SIZE size{};
    ASSERT_TRUE(SendMessageW(window_->hwnd(), WM_GETDPISCALEDSIZE, next_dpi,
                             reinterpret_cast<LPARAM>(&size)));
    RECT frame{0, 0, scaled(design_client.cx, next_dpi), scaled(design_client.cy, next_dpi)};
    ASSERT_TRUE(AdjustWindowRectEx(&frame, window_style, FALSE, window_ex_style));
    EXPECT_EQ(size.cx, frame.right - frame.left);
    EXPECT_EQ(size.cy, frame.bottom - frame.top);

    // On Windows 8.1 the suggestion is the system's own and may differ.
    const RECT suggested{60, 70, 60 + size.cx + 9, 70 + size.cy + 5};
    SendMessageW(window_->hwnd(), WM_DPICHANGED, MAKEWPARAM(next_dpi, next_dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window_->hwnd(), &outer));
    EXPECT_TRUE(EqualRect(&outer, &suggested))
        << outer.left << ' ' << outer.top << ' ' << outer.right << ' ' << outer.bottom;
    EXPECT_EQ(font_of(controls_[0]).lfHeight,
              MulDiv(system_font_height(), next_dpi, static_cast<int>(system_dpi())));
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
