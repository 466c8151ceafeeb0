#include "window/control_window.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/win_text.h"
#include "window/dpi.h"
#include "window/last_error.h"

namespace wallpaper {
namespace {

constexpr wchar_t class_name[] = L"WallpaperSwitcherControlWindow";
constexpr wchar_t title[] = L"壁纸切---by vemrak--->wallpaper-switcher";
constexpr DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD ex_style = WS_EX_LAYERED;
constexpr BYTE opacity = 204;  // 0.8 of 255

// The window is a fixed-pixel overlay: its client size, position and the
// control positions stay in physical pixels at every DPI (the process is
// per-monitor aware through its manifest); only the font follows the DPI.
constexpr SIZE client_size{218, 55};
constexpr POINT origin{1300, 20};
// The lower row starts at y 30 of a 55 px client area.
constexpr int row_height = 25;

// Control ids stay clear of IDOK and IDCANCEL, which IsDialogMessage sends
// for Enter and Escape.
enum ControlId : int { type_id = 101, next_id, stop_id, label_id, input_id };

struct ButtonLook {
    int id;
    const wchar_t* text;
    COLORREF colour;
    int chars;  // width in average characters of the font
    POINT at;
};

constexpr std::array<ButtonLook, 3> button_looks{{
    {type_id, L" 换一类 ", RGB(0x00, 0xf2, 0x35), 8, {0, 0}},
    {next_id, L"下一张>>  频率(分)", RGB(0x00, 0x00, 0xff), 22, {63, 0}},
    {stop_id, L"停止切换", RGB(0xff, 0x00, 0x00), 8, {0, 30}},
}};

constexpr COLORREF label_colour = RGB(0x9e, 0x3d, 0xff);
constexpr POINT label_at{85, 30};
constexpr COLORREF input_colour = RGB(0xff, 0xaf, 0x0a);
constexpr POINT input_at{153, 30};
constexpr int input_chars = 20;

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

ControlWindow::ControlWindow(HINSTANCE instance, WallpaperSwitcher& switcher, int show_command)
    : switcher_(switcher),
      class_(instance, class_name, &ControlWindow::window_proc),
      label_brush_(CreateSolidBrush(GetSysColor(COLOR_BTNFACE))),
      input_brush_(CreateSolidBrush(GetSysColor(COLOR_WINDOW))) {
    if (!label_brush_ || !input_brush_)
        throw std::runtime_error("creating the colour brushes failed");
    // The size follows once the window's DPI is known (place_frame).
    if (!CreateWindowExW(ex_style, class_.name(), title, style, origin.x, origin.y, 0, 0, nullptr,
                         nullptr, instance, this)) {
        throw_last_error("creating the window");
    }
    try {
        for (std::size_t i = 0; i < button_looks.size(); ++i) {
            buttons_[i] = create_control(L"BUTTON", button_looks[i].text, BS_OWNERDRAW | WS_TABSTOP,
                                         0, button_looks[i].id);
        }
        label_ = create_control(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0, label_id);
        input_ = create_control(L"EDIT", to_utf16(initial_interval_text),
                                ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, input_id);
        label_text_ = to_utf16(switcher_.label_text());
        const UINT dpi = window_dpi(hwnd_);
        apply_dpi(dpi);
        place_frame(dpi, origin);
        // A layered window stays invisible until its attributes are set.
        if (!SetLayeredWindowAttributes(hwnd_, 0, opacity, LWA_ALPHA)) {
            throw_last_error("making the window translucent");
        }
    } catch (...) {
        destroy();
        throw;
    }
    ShowWindow(hwnd_, show_command);
}

ControlWindow::~ControlWindow() { destroy(); }

void ControlWindow::destroy() {
    if (!hwnd_) return;
    // Detached first: destroying it from here is no close by the user and must
    // not post the quit message.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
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
    switch (message) {
        case WM_COMMAND:
            on_command(LOWORD(wparam), HIWORD(wparam));
            return 0;
        case WM_DRAWITEM:
            draw_button(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
            return TRUE;
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lparam) != label_) break;
            SetTextColor(reinterpret_cast<HDC>(wparam), label_colour);
            SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(label_brush_.get());
        case WM_CTLCOLOREDIT:
            if (reinterpret_cast<HWND>(lparam) != input_) break;
            SetTextColor(reinterpret_cast<HDC>(wparam), input_colour);
            SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(input_brush_.get());
        case WM_DPICHANGED: {
            const UINT dpi = HIWORD(wparam);
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            apply_dpi(dpi);
            place_frame(dpi, {suggested->left, suggested->top});
            return 0;
        }
        case WM_CLOSE:
            DestroyWindow(hwnd_);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

HWND ControlWindow::create_control(const wchar_t* window_class, const std::wstring& text,
                                   DWORD control_style, DWORD control_ex_style, int id) {
    // The widths follow the font while the positions are fixed, so neighbours
    // can overlap with wide fonts; clipping keeps the earlier control, higher
    // in the z-order, on top whichever of them repaints last.
    HWND control = CreateWindowExW(
        control_ex_style, window_class, text.c_str(),
        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | control_style, 0, 0, 0, 0, hwnd_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE)), nullptr);
    if (!control) throw_last_error("creating a control of the window");
    return control;
}

void ControlWindow::apply_dpi(UINT dpi) {
    const LOGFONTW look = message_font(dpi);
    Font font(CreateFontIndirectW(&look));
    if (!font) throw std::runtime_error("creating the message font failed");
    TEXTMETRICW metrics{};
    {
        WindowDc dc(hwnd_);
        SelectedObject selected(dc.get(), font.get());
        if (!GetTextMetricsW(dc.get(), &metrics)) throw_last_error("measuring the message font");
    }
    const int padding = 2 * system_metric(SM_CXEDGE, dpi) + 4;
    const int edge_y = system_metric(SM_CYEDGE, dpi);
    const int button_height = std::min<int>(metrics.tmHeight + 2 * edge_y + 4, row_height);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        int width = button_looks[i].chars * metrics.tmAveCharWidth + padding;
        // The first button ends where the second begins, however wide the font.
        if (i == 0) width = std::min<int>(width, button_looks[1].at.x - button_looks[0].at.x);
        place(buttons_[i], button_looks[i].at, width, button_height);
    }
    // Wider than the space right of it: the window cuts the field off.
    place(input_, input_at, input_chars * metrics.tmAveCharWidth + padding,
          std::min<int>(metrics.tmHeight + 2 * edge_y + 2, row_height));

    for (HWND control : {buttons_[0], buttons_[1], buttons_[2], label_, input_}) {
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
    }
    // The controls no longer use the old font, so it can go.
    font_ = std::move(font);
    show_label(label_text_);
}

void ControlWindow::place_frame(UINT dpi, POINT at) {
    const SIZE outer = outer_size(client_size, style, ex_style, dpi);
    SetWindowPos(hwnd_, nullptr, at.x, at.y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ControlWindow::show_label(std::wstring text) {
    SIZE size{};
    {
        WindowDc dc(label_);
        SelectedObject selected(dc.get(), font_.get());
        if (!GetTextExtentPoint32W(dc.get(), text.c_str(), static_cast<int>(text.size()), &size)) {
            throw_last_error("measuring the category label");
        }
    }
    SetWindowTextW(label_, text.c_str());
    place(label_, label_at, size.cx, size.cy);
    label_text_ = std::move(text);
}

void ControlWindow::on_command(int id, int code) {
    // An owner-drawn button reports a quick second click as a double click.
    const bool clicked = code == BN_CLICKED || code == BN_DOUBLECLICKED;
    switch (id) {
        case type_id:
            if (!clicked) return;
            switcher_.change_type();
            show_label(to_utf16(switcher_.label_text()));
            return;
        case next_id:
            if (!clicked) return;
            try {
                // Runs here on purpose: the window waits while the picture is
                // fetched, as the button's user expects.
                switcher_.change_next();
            } catch (...) {
                // A failed fetch leaves the current picture; nothing is shown.
            }
            return;
        case stop_id:
            if (clicked) switcher_.stop();
            return;
        case input_id:
            if (code == EN_CHANGE) switcher_.set_interval_text(to_utf8(window_text(input_)));
            return;
    }
}

void ControlWindow::draw_button(const DRAWITEMSTRUCT& item) const {
    const auto look =
        std::find_if(button_looks.begin(), button_looks.end(),
                     [&](const ButtonLook& l) { return l.id == static_cast<int>(item.CtlID); });
    if (look == button_looks.end()) return;
    const bool pushed = item.itemState & ODS_SELECTED;
    RECT face = item.rcItem;
    DrawFrameControl(item.hDC, &face, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));

    RECT text_box = item.rcItem;
    if (pushed) OffsetRect(&text_box, 1, 1);
    SelectedObject selected(item.hDC, font_.get());
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, look->colour);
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
