#include "window/control_window.h"

#include <commctrl.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/win_text.h"
#include "switcher/cycle/trouble_text.h"
#include "window/dpi.h"
#include "window/last_error.h"
#include "window/user_reason.h"

namespace wallpaper {
namespace {

constexpr wchar_t class_name[] = L"WallpaperSwitcherControlWindow";
constexpr wchar_t title[] = L"壁纸切---by vemrak--->wallpaper-switcher";
constexpr DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD ex_style = WS_EX_LAYERED;
constexpr BYTE opacity = 204;  // 0.8 of 255
// Posted by the next-picture fetch once its picture is applied or it failed.
constexpr UINT next_done_message = WM_APP + 1;
// How long the label says why the next picture did not come, before it shows
// the category again.
constexpr UINT failure_shown_ms = 4000;
constexpr UINT_PTR failure_timer = 1;

// Figures inside the window are design units at 96 DPI and scale with the
// monitor's DPI, so the layout keeps its proportions at every scale (the
// process is per-monitor aware through its manifest). The window's corner is
// in screen pixels.
constexpr SIZE client_size{218, 55};
constexpr POINT origin{1300, 20};
// The lower row starts at y 30 of a 55 unit client area.
constexpr int row_height = 25;
// A control's 3-D border, and the room between a button's caption and its
// border.
constexpr int frame_edge = 2;
constexpr int caption_margin = 4;

// Control ids stay clear of IDOK and IDCANCEL, which IsDialogMessage sends
// for Enter and Escape.
enum ControlId : int { type_id = 101, next_id, stop_id, label_id, input_id };

struct ButtonLook {
    int id;
    const wchar_t* text;
    COLORREF colour;
    int chars;  // width in average characters of the font at 96 DPI
    POINT at;
};

constexpr std::array<ButtonLook, 3> button_looks{{
    {type_id, L" 换一类 ", RGB(0x00, 0xf2, 0x35), 8, {0, 0}},
    {next_id, L"下一张>>  频率(分)", RGB(0x00, 0x00, 0xff), 22, {63, 0}},
    {stop_id, L"停止切换", RGB(0xff, 0x00, 0x00), 8, {0, 30}},
}};

constexpr COLORREF label_colour = RGB(0x9e, 0x3d, 0xff);
// The label while the switching fails: the category and why.
constexpr COLORREF trouble_colour = RGB(0xd0, 0x10, 0x10);
constexpr POINT label_at{85, 30};
constexpr COLORREF input_colour = RGB(0xff, 0xaf, 0x0a);
constexpr POINT input_at{153, 30};
constexpr int input_chars = 20;

// Where each button ends at the latest: the start of the next control in its
// row. The second button has none and may run past the window's edge.
constexpr std::array<int, 3> button_limits{button_looks[1].at.x, 0, label_at.x};

// A design figure at `dpi`, rounded as the system rounds.
int scaled(int units, UINT dpi) {
    return MulDiv(units, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

POINT scaled(POINT at, UINT dpi) { return {scaled(at.x, dpi), scaled(at.y, dpi)}; }
SIZE scaled(SIZE size, UINT dpi) { return {scaled(size.cx, dpi), scaled(size.cy, dpi)}; }

// `at` moved the least distance that brings a window of `size` wholly inside
// the work area of the monitor at `at` (the screen less the taskbar). Where
// the window is larger than the work area, its top-left part stays on it, so
// the title bar can still be reached.
POINT inside_work_area(POINT at, SIZE size) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &monitor)) return at;
    const RECT& work = monitor.rcWork;
    at.x = std::max(std::min(at.x, work.right - size.cx), work.left);
    at.y = std::max(std::min(at.y, work.bottom - size.cy), work.top);
    return at;
}

std::wstring window_text(HWND hwnd) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(
        static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

void place(HWND hwnd, POINT at, int width, int height) {
    SetWindowPos(hwnd, nullptr, at.x, at.y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

ControlWindow::ControlWindow(HINSTANCE instance, WallpaperSwitcher& switcher, int show_command,
                             std::optional<POINT> corner, std::function<void()> closed)
    : switcher_(switcher),
      class_(instance, class_name, &ControlWindow::window_proc),
      closed_(std::move(closed)) {
    const POINT at_first = corner.value_or(origin);
    // Size and place follow once the window's DPI is known.
    if (!CreateWindowExW(ex_style, class_.name(), title, style, at_first.x, at_first.y, 0, 0,
                         nullptr, nullptr, instance, this)) {
        throw_last_error(Message::create_window);
    }
    try {
        for (std::size_t i = 0; i < button_looks.size(); ++i) {
            buttons_[i] = create_control(L"BUTTON", button_looks[i].text, BS_OWNERDRAW | WS_TABSTOP,
                                         0, button_looks[i].id);
        }
        // SS_NOTIFY: the label takes the mouse, for its tooltip.
        label_ = create_control(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_NOTIFY, 0, label_id);
        input_ = create_control(L"EDIT", to_utf16(switcher_.interval_text()),
                                ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, input_id);
        label_text_ = to_utf16(switcher_.label_text());
        // The window was made on the monitor at its corner and has that
        // monitor's DPI; moving it onto the screen may take it to another.
        UINT dpi = window_dpi(hwnd_);
        for (int pass = 0; pass < 2; ++pass) {
            apply_dpi(dpi);
            const SIZE outer = frame_size(dpi);
            const POINT at = inside_work_area(at_first, outer);
            SetWindowPos(hwnd_, nullptr, at.x, at.y, outer.cx, outer.cy,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            const UINT now = window_dpi(hwnd_);
            if (now == dpi) break;
            dpi = now;
        }
        // A layered window stays invisible until its attributes are set.
        if (!SetLayeredWindowAttributes(hwnd_, 0, opacity, LWA_ALPHA)) {
            throw_last_error(Message::make_translucent);
        }
    } catch (...) {
        destroy();
        throw;
    }
    ShowWindow(hwnd_, show_command);
}

ControlWindow::~ControlWindow() {
    destroy();
    // Only when the window failed during a fetch: its end cannot be posted
    // any more, and the fetch is bounded by its time limit.
    if (next_fetch_.joinable()) next_fetch_.join();
}

void ControlWindow::destroy() {
    if (!hwnd_) return;
    // Detached first: destroying it from here is no close by the user and must
    // not post the quit message.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

void ControlWindow::bring_to_front() const {
    ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd_);
}

POINT ControlWindow::restored_corner() const {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (IsIconic(hwnd_) && GetWindowPlacement(hwnd_, &placement)) {
        // Its normal place is in workspace coordinates, which start at the
        // corner of the primary monitor's work area.
        MONITORINFO primary{};
        primary.cbSize = sizeof primary;
        GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary);
        return {placement.rcNormalPosition.left + primary.rcWork.left - primary.rcMonitor.left,
                placement.rcNormalPosition.top + primary.rcWork.top - primary.rcMonitor.top};
    }
    RECT outer{};
    GetWindowRect(hwnd_, &outer);
    return {outer.left, outer.top};
}

void ControlWindow::rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
}

LRESULT CALLBACK ControlWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<ControlWindow*>(
            reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<ControlWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    try {
        return self->handle_message(message, wparam, lparam);
    } catch (...) {
        // Unwinding through the system's frames that called this procedure is
        // undefined; the exception goes to whoever runs the message loop.
        self->failure_ = std::current_exception();
        DestroyWindow(hwnd);
        return 0;
    }
}

LRESULT ControlWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    if (hook_ && hook_(message, wparam, lparam)) return 0;
    switch (message) {
        case WM_COMMAND:
            on_command(LOWORD(wparam), HIWORD(wparam));
            return 0;
        case WM_DRAWITEM:
            draw_button(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
            return TRUE;
        // The system's own brushes follow a change of theme or of the
        // high-contrast colours; the system owns them, so nothing frees them.
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lparam) != label_) break;
            SetTextColor(reinterpret_cast<HDC>(wparam),
                         trouble_shown_ ? trouble_colour : label_colour);
            SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        case WM_CTLCOLOREDIT:
            if (reinterpret_cast<HWND>(lparam) != input_) break;
            SetTextColor(reinterpret_cast<HDC>(wparam), input_colour);
            SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        case WM_GETDPISCALEDSIZE:
            // The window's own size at the new DPI (Windows 10 1703 on), so
            // that the rectangle WM_DPICHANGED then suggests fits the layout.
            *reinterpret_cast<SIZE*>(lparam) = frame_size(static_cast<UINT>(wparam));
            return TRUE;
        case WM_DPICHANGED: {
            apply_dpi(HIWORD(wparam));
            // The suggested rectangle whole: it keeps the window under the
            // mouse while it is dragged to another monitor, and from Windows
            // 10 1703 on its size is the one WM_GETDPISCALEDSIZE gave.
            const RECT& suggested = *reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top,
                         suggested.right - suggested.left, suggested.bottom - suggested.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case next_done_message:
            on_next_done();
            return 0;
        case trouble_changed_message:
            // Not over what the next-picture button says for a while.
            if (!next_fetch_.joinable() && !label_over_field_) show_category();
            return 0;
        case WM_TIMER:
            if (wparam != failure_timer) break;
            on_failure_shown();
            return 0;
        case WM_CLOSE:
            // Closed once the picture being fetched is on the desktop.
            if (next_fetch_.joinable()) {
                close_pending_ = true;
                return 0;
            }
            DestroyWindow(hwnd_);
            return 0;
        case WM_DESTROY:
            corner_ = restored_corner();
            if (closed_) closed_();
            return 0;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

HWND ControlWindow::create_control(const wchar_t* window_class, const std::wstring& text,
                                   DWORD control_style, DWORD control_ex_style, int id) {
    // Controls end where the next one in their row begins; clipping still
    // keeps the earlier control, higher in the z-order, on top should a font
    // draw past a control's edge.
    HWND control = CreateWindowExW(
        control_ex_style, window_class, text.c_str(),
        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | control_style, 0, 0, 0, 0, hwnd_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE)), nullptr);
    if (!control) throw_last_error(Message::create_control);
    return control;
}

void ControlWindow::apply_dpi(UINT dpi) {
    const LOGFONTW look = message_font(dpi);
    Font font(CreateFontIndirectW(&look));
    // Sizes in characters are taken from the same font at 96 DPI and then
    // scaled like every other figure, so the layout keeps its proportions
    // however each size of the font rounds its glyphs.
    LOGFONTW design_look = look;
    design_look.lfHeight = MulDiv(look.lfHeight, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi));
    const Font design_font(CreateFontIndirectW(&design_look));
    if (!font || !design_font) throw WindowError(Message::create_font, "");
    TEXTMETRICW design{};
    std::array<int, 3> caption_widths{};
    {
        WindowDc dc(hwnd_);
        SelectedObject design_selected(dc.get(), design_font.get());
        if (!GetTextMetricsW(dc.get(), &design)) throw_last_error(Message::measure_font);
        SelectedObject selected(dc.get(), font.get());
        for (std::size_t i = 0; i < button_looks.size(); ++i) {
            SIZE size{};
            const std::wstring_view text = button_looks[i].text;
            if (!GetTextExtentPoint32W(dc.get(), text.data(), static_cast<int>(text.size()),
                                       &size)) {
                throw_last_error(Message::measure_caption);
            }
            caption_widths[i] = size.cx;
        }
    }
    const int padding = 2 * frame_edge + caption_margin;
    const int row = scaled(row_height, dpi);
    const int button_height =
        std::min<int>(scaled(design.tmHeight + 2 * frame_edge + caption_margin, dpi), row);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const POINT at = scaled(button_looks[i].at, dpi);
        // As wide as its characters, and never narrower than its caption...
        int width =
            std::max<int>(scaled(button_looks[i].chars * design.tmAveCharWidth + padding, dpi),
                          caption_widths[i] + scaled(padding, dpi));
        // ...but it ends where the next control in its row begins.
        if (button_limits[i] > 0) {
            width = std::min<int>(width, scaled(button_limits[i], dpi) - at.x);
        }
        place(buttons_[i], at, width, button_height);
    }
    // Wider than the space right of it: the window cuts the field off.
    place(input_, scaled(input_at, dpi), scaled(input_chars * design.tmAveCharWidth + padding, dpi),
          std::min<int>(scaled(design.tmHeight + 2 * frame_edge + 2, dpi), row));

    for (HWND control : {buttons_[0], buttons_[1], buttons_[2], label_, input_}) {
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
    }
    // The controls no longer use the old font, so it can go.
    font_ = std::move(font);
    dpi_ = dpi;
    show_label(label_text_, label_over_field_);
}

SIZE ControlWindow::frame_size(UINT dpi) const {
    return outer_size(scaled(client_size, dpi), style, ex_style, dpi);
}

void ControlWindow::show_label(std::wstring text, bool over_field) {
    SIZE size{};
    {
        WindowDc dc(label_);
        SelectedObject selected(dc.get(), font_.get());
        if (!GetTextExtentPoint32W(dc.get(), text.c_str(), static_cast<int>(text.size()), &size)) {
            throw_last_error(Message::measure_label);
        }
    }
    SetWindowTextW(label_, text.c_str());
    const POINT at = scaled(label_at, dpi_);
    // As wide as its text, up to the field; a reason why the next picture
    // did not come takes the field's place up to the window's edge for the
    // few seconds it shows, ending in "…" where it is longer still.
    const int end = over_field ? scaled(client_size.cx, dpi_) : scaled(input_at.x, dpi_);
    const LONG_PTR label_style = GetWindowLongPtrW(label_, GWL_STYLE);
    SetWindowLongPtrW(label_, GWL_STYLE,
                      over_field ? label_style | SS_ENDELLIPSIS : label_style & ~SS_ENDELLIPSIS);
    // A few pixels to spare: a glyph another font draws ("…") may measure
    // narrower than it draws.
    place(label_, at, std::min<int>(size.cx + scaled(4, dpi_), end - at.x), size.cy);
    ShowWindow(input_, over_field ? SW_HIDE : SW_SHOWNA);
    label_text_ = std::move(text);
    label_over_field_ = over_field;
}

void ControlWindow::show_category() {
    const SwitchTrouble trouble = switcher_.trouble();
    const bool troubled = trouble.told();
    if (!troubled) {
        trouble_shown_ = false;
        show_label(to_utf16(switcher_.label_text()));
        show_origin(to_utf16(switcher_.origin().caption));
        return;
    }
    // Until a cycle succeeds: the category and why, in another colour, the
    // whole reason in the tooltip.
    const TroubleText text = trouble_text(trouble.why, trouble.showing_cached);
    trouble_shown_ = true;
    show_label(to_utf16(trouble_label(switcher_.label_text(), text)));
    show_tooltip(to_utf16(text.full));
}

void ControlWindow::show_origin(const std::wstring& caption) {
    if (trouble_shown_) return;
    show_tooltip(caption);
}

void ControlWindow::show_tooltip(const std::wstring& caption) {
    if (!hwnd_) return;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(label_);
    if (!tooltip_) {
        if (caption.empty()) return;
        tooltip_ =
            CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                            WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, nullptr, nullptr);
        // Only a help to the eye: the window works on without it.
        if (!tooltip_) return;
        tool.lpszText = const_cast<wchar_t*>(L"");
        SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        // Long copyright lines wrap rather than run off the screen.
        SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, scaled(400, dpi_ ? dpi_ : 96));
    }
    origin_caption_ = caption;
    tool.lpszText = origin_caption_.data();
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    SendMessageW(tooltip_, TTM_ACTIVATE, caption.empty() ? FALSE : TRUE, 0);
}

void ControlWindow::on_command(int id, int code) {
    // An owner-drawn button reports a quick second click as a double click.
    const bool clicked = code == BN_CLICKED || code == BN_DOUBLECLICKED;
    switch (id) {
        case type_id:
            if (!clicked) return;
            KillTimer(hwnd_, failure_timer);
            switcher_.change_type();
            show_category();
            return;
        case next_id:
            if (clicked) fetch_next_picture();
            return;
        case stop_id:
            if (clicked) switcher_.stop();
            return;
        case input_id:
            if (code == EN_CHANGE)
                switcher_.set_interval_text(to_utf8_lenient(window_text(input_)));
            return;
    }
}

void ControlWindow::fetch_next_picture() {
    if (next_fetch_.joinable()) return;
    // The window waits for the picture as a modal dialog's owner waits: no
    // input reaches it, while it still paints and answers the system, which
    // would otherwise offer to end a program that seems hung. Its buttons and
    // field show greyed, and the label says what it does.
    KillTimer(hwnd_, failure_timer);
    show_busy(true);
    show_label(to_utf16(text_of(Message::next_busy)));
    const HWND window = hwnd_;
    try {
        next_fetch_ = std::thread([this, window] {
            try {
                switcher_.change_next();
            } catch (...) {
                // The current picture stays; the label tells why.
                next_failure_ = std::current_exception();
            }
            PostMessageW(window, next_done_message, 0, 0);
        });
    } catch (...) {
        show_busy(false);
        show_category();
        throw;
    }
}

void ControlWindow::show_busy(bool busy) {
    EnableWindow(hwnd_, busy ? FALSE : TRUE);
    for (HWND control : {buttons_[0], buttons_[1], buttons_[2], input_}) {
        EnableWindow(control, busy ? FALSE : TRUE);
    }
}

void ControlWindow::on_next_done() {
    if (next_fetch_.joinable()) next_fetch_.join();
    show_busy(false);
    if (close_pending_) {
        DestroyWindow(hwnd_);
        return;
    }
    if (const std::exception_ptr failure = std::exchange(next_failure_, nullptr)) {
        std::string reason = user_reason(failure);
        if (reason.empty()) reason = text_of(Message::reason_unknown);
        show_label(to_utf16(std::string(text_of(Message::next_failed)) + reason), true);
        SetTimer(hwnd_, failure_timer, failure_shown_ms, nullptr);
    } else {
        show_category();
    }
    if (GetActiveWindow() == hwnd_) SetFocus(buttons_[1]);
}

void ControlWindow::on_failure_shown() {
    KillTimer(hwnd_, failure_timer);
    show_category();
}

void ControlWindow::draw_button(const DRAWITEMSTRUCT& item) const {
    const auto look =
        std::find_if(button_looks.begin(), button_looks.end(),
                     [&](const ButtonLook& l) { return l.id == static_cast<int>(item.CtlID); });
    if (look == button_looks.end()) return;
    const bool pushed = item.itemState & ODS_SELECTED;
    const bool disabled = item.itemState & ODS_DISABLED;
    RECT face = item.rcItem;
    DrawFrameControl(item.hDC, &face, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));

    RECT text_box = item.rcItem;
    if (pushed) OffsetRect(&text_box, 1, 1);
    SelectedObject selected(item.hDC, font_.get());
    SetBkMode(item.hDC, TRANSPARENT);
    // Greyed while the window waits for the next picture, as the system
    // draws a disabled button's caption.
    SetTextColor(item.hDC, disabled ? GetSysColor(COLOR_GRAYTEXT) : look->colour);
    DrawTextW(item.hDC, look->text, -1, &text_box,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);

    // ODS_NOFOCUSRECT: the system hides focus cues until the keyboard is used.
    if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
        RECT focus = item.rcItem;
        InflateRect(&focus, -3, -3);
        DrawFocusRect(item.hDC, &focus);
    }
}

}  // namespace wallpaper
