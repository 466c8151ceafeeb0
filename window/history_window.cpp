/*
 * Shows the history in a modal dialog and passes what the user picks to a callback. The window's
 * thread copies the history, fills the list with blank pictures and starts a second thread, which
 * decodes each file and posts the finished bitmap back. List, image list and bitmaps then meet on
 * the window's thread alone. An entry's index ties it together: it is also the image's index and
 * the item's stored parameter, so it holds when items are deleted. Closing the dialog leads to the
 * destructor, which stops and joins the thread before the shared members go.
 */
#include "window/history_window.h"

// commctrl.h and wincodec.h build on the types windows.h declares.
#include <commctrl.h>
#include <wincodec.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_text.h"
#include "switcher/settings/categories.h"
#include "window/history_window_ids.h"
#include "window/messages.h"
#include "window/user_reason.h"

namespace wallpaper {
namespace {

// Posted by the thumbnail thread: WPARAM the entry's index, LPARAM its HBITMAP
// (the window owns it from then on).
constexpr UINT thumbnail_message = WM_APP + 0x150;

// Holds one COM reference and releases it at scope end, which is what lets make_thumbnail return
// early. Copying is deleted, since two holders would release the same reference twice. out() does
// not release what is already held, so pass it to a creating call only while the pointer is empty.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// The picture at `file` scaled to fit `width`×`height`, centred on white, as
// a 32-bit DIB; null when WIC cannot read it.
HBITMAP make_thumbnail(IWICImagingFactory* factory, const std::wstring& file, int width,
                       int height) {
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromFilename(file.c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, decoder.out()))) {
        return nullptr;
    }
    ComPtr<IWICBitmapFrameDecode> frame;
    UINT source_width = 0, source_height = 0;
    if (FAILED(decoder->GetFrame(0, frame.out())) ||
        FAILED(frame->GetSize(&source_width, &source_height)) || source_width == 0 ||
        source_height == 0) {
        return nullptr;
    }
    // The smaller ratio makes both sides fit, and small pictures are enlarged too. For a 160×100
    // cell and a 200×400 picture the ratios are 0.8 and 0.25, so 0.25 gives 50×100.
    const double scale = std::min(static_cast<double>(width) / source_width,
                                  static_cast<double>(height) / source_height);
    // Truncation could give 0 for a very flat picture: 4000×10 in a 160-wide cell has a height of
    // 0.4. The scaler needs at least 1.
    const UINT fit_width = std::max(1u, static_cast<UINT>(source_width * scale));
    const UINT fit_height = std::max(1u, static_cast<UINT>(source_height * scale));
    ComPtr<IWICBitmapScaler> scaler;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateBitmapScaler(scaler.out())) ||
        FAILED(
            scaler->Initialize(frame.p, fit_width, fit_height, WICBitmapInterpolationModeFant)) ||
        FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(scaler.p, GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone,
                                     nullptr, 0, WICBitmapPaletteTypeCustom))) {
        return nullptr;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    auto* pixels = static_cast<std::uint32_t*>(bits);
    std::fill(pixels, pixels + static_cast<std::size_t>(width) * height, 0x00FFFFFFu);
    // The fitted size never exceeds the cell, so these unsigned differences cannot wrap. The
    // 50×100 picture in a 160×100 cell gets left 55 and top 0.
    const UINT left = (width - fit_width) / 2;
    const UINT top = (height - fit_height) / 2;
    const WICRect rect{0, 0, static_cast<INT>(fit_width), static_cast<INT>(fit_height)};
    const UINT stride = static_cast<UINT>(width) * 4;
    BYTE* start = static_cast<BYTE*>(bits) + top * stride + left * 4;
    // The last row ends at the picture's right edge, not after a full stride. In the same example
    // start is 220 bytes in and size is 640 * 99 + 200 = 63560, ending at 63780 of 64000; a
    // hundred full strides from there would run past the bitmap.
    const UINT size = stride * (fit_height - 1) + fit_width * 4;
    // WIC does the scaling and converting as pixels are pulled, so a damaged file may fail only
    // here, when the bitmap already exists and has to be deleted.
    if (FAILED(converter->CopyPixels(&rect, stride, size, start))) {
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

class HistoryWindow {
public:
    HistoryWindow(const WallpaperSwitcher& switcher,
                  const std::function<void(const HistoryStep&)>& act)
        : switcher_(switcher), act_(act), entries_(switcher.history()) {}

    // The thread reads stop_, width_ and height_ through this object, so it is joined before
    // anything is torn down. The join waits for the picture in progress, as stop_ is looked at
    // between pictures.
    ~HistoryWindow() {
        stop_ = true;
        if (thumbnails_.joinable()) thumbnails_.join();
        if (images_) ImageList_Destroy(images_);
    }

    // WM_INITDIALOG brings the object's address, stored before it is read so that this same
    // message already finds it. Messages that arrive earlier find null and get the default
    // handling.
    static INT_PTR CALLBACK dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        auto* self = reinterpret_cast<HistoryWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (!self) return FALSE;
        try {
            return self->handle(dialog, message, wparam, lparam);
        } catch (...) {
            // Unwinding through the system's frames is undefined.
            self->tell(std::current_exception());
            return TRUE;
        }
    }

private:
    INT_PTR handle(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_INITDIALOG:
                dialog_ = dialog;
                fill();
                return TRUE;
            case thumbnail_message: {
                const auto bitmap = reinterpret_cast<HBITMAP>(lparam);
                // The image list copies the pixels, so the bitmap is deleted right after. WPARAM
                // stays the right image index after a refusal, because items are deleted but
                // images are not.
                ImageList_Replace(images_, static_cast<int>(wparam), bitmap, nullptr);
                DeleteObject(bitmap);
                ListView_RedrawItems(list_, 0, ListView_GetItemCount(list_));
                return TRUE;
            }
            case WM_NOTIFY: {
                const auto* header = reinterpret_cast<const NMHDR*>(lparam);
                if (header->idFrom == IDC_HISTORY_LIST && header->code == LVN_ITEMACTIVATE) {
                    act(HistoryStep::show);
                    return TRUE;
                }
                // Selecting the first item in fill() already sends this, so dialog_ and list_ must
                // be set before then.
                if (header->idFrom == IDC_HISTORY_LIST && header->code == LVN_ITEMCHANGED) {
                    update_buttons();
                }
                return FALSE;
            }
            case WM_COMMAND:
                switch (LOWORD(wparam)) {
                    case IDOK:
                        act(HistoryStep::show);
                        return TRUE;
                    case IDC_HISTORY_KEEP:
                        act(HistoryStep::keep);
                        return TRUE;
                    case IDC_HISTORY_ORIGIN:
                        act(HistoryStep::origin);
                        return TRUE;
                    case IDC_HISTORY_REFUSE:
                        act(HistoryStep::refuse);
                        return TRUE;
                    // The one command that ends the dialog; the others leave it open for another
                    // picture.
                    case IDCANCEL:
                        EndDialog(dialog, 0);
                        return TRUE;
                }
                return FALSE;
        }
        return FALSE;
    }

    void fill() {
        list_ = GetDlgItem(dialog_, IDC_HISTORY_LIST);
        // With base units of 8×16 pixels this gives 80 * 8 / 4 = 160 by 50 * 16 / 8 = 100 pixels.
        RECT size{0, 0, 80, 50};  // dialog units: the thumbnails follow the scale
        MapDialogRect(dialog_, &size);
        width_ = size.right;
        height_ = size.bottom;
        images_ =
            ImageList_Create(width_, height_, ILC_COLOR32, static_cast<int>(entries_.size()), 1);
        ListView_SetImageList(list_, images_, LVSIL_NORMAL);
        // A blank picture until its thumbnail is made.
        HDC screen = GetDC(nullptr);
        HBITMAP blank = CreateCompatibleBitmap(screen, width_, height_);
        ReleaseDC(nullptr, screen);
        for (std::size_t at = 0; at < entries_.size(); ++at) {
            // One image for each entry, in order, so that image `at` exists when item `at` names
            // it. A category out of range leaves just the time in the label.
            ImageList_Add(images_, blank, nullptr);
            const HistoryEntry& entry = entries_[at];
            std::string label;
            if (entry.category >= 1 && entry.category <= category_count) {
                label = std::string(category(entry.category).label) + "\n";
            }
            label += local_time_text(entry.time);
            std::wstring text = to_utf16(label);
            LVITEMW item{};
            item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
            item.iItem = static_cast<int>(at);
            item.iImage = static_cast<int>(at);
            item.pszText = text.data();
            item.lParam = static_cast<LPARAM>(at);
            ListView_InsertItem(list_, &item);
        }
        if (blank) DeleteObject(blank);
        ShowWindow(GetDlgItem(dialog_, IDC_HISTORY_EMPTY), entries_.empty() ? SW_SHOW : SW_HIDE);
        if (!entries_.empty()) {
            ListView_SetItemState(list_, 0, LVIS_SELECTED | LVIS_FOCUSED,
                                  LVIS_SELECTED | LVIS_FOCUSED);
        }
        SetFocus(list_);
        // An empty list sends no selection change, so the buttons are set here as well.
        update_buttons();
        // Converted before the thread starts: a failure here reaches dialog_proc's catch, while
        // one escaping the thread would end the program. The thread comes last, as it reads width_
        // and height_ without a lock; they must not change afterwards.
        std::vector<std::wstring> files;
        for (const HistoryEntry& entry : entries_) files.push_back(to_utf16(entry.file));
        thumbnails_ = std::thread(
            [this, files = std::move(files), dialog = dialog_] { make_thumbnails(files, dialog); });
    }

    void make_thumbnails(const std::vector<std::wstring>& files, HWND dialog) {
        const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        {
            // The inner block releases the factory before CoUninitialize. Without a factory the
            // blank pictures simply stay.
            ComPtr<IWICImagingFactory> factory;
            if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(factory.out())))) {
                for (std::size_t at = 0; at < files.size() && !stop_; ++at) {
                    HBITMAP bitmap = make_thumbnail(factory.p, files[at], width_, height_);
                    // A successful post hands the bitmap to the window; after a failed one, as
                    // when the dialog is gone, it is still this thread's to delete.
                    if (bitmap && !PostMessageW(dialog, thumbnail_message, at,
                                                reinterpret_cast<LPARAM>(bitmap))) {
                        DeleteObject(bitmap);
                    }
                }
            }
        }
        if (com) CoUninitialize();
    }

    int chosen() const { return ListView_GetNextItem(list_, -1, LVNI_SELECTED); }

    void update_buttons() const {
        const bool any = chosen() >= 0;
        for (const int id : {IDOK, IDC_HISTORY_KEEP, IDC_HISTORY_ORIGIN, IDC_HISTORY_REFUSE}) {
            EnableWindow(GetDlgItem(dialog_, id), any);
        }
    }

    // Goes from the selected position to the entry by the item's parameter: once item 1 is
    // deleted, position 1 holds entry 2. If act_ throws, the list is left untouched and
    // dialog_proc tells the reason.
    void act(HistoryStep::Kind kind) {
        const int at = chosen();
        if (at < 0) return;
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = at;
        ListView_GetItem(list_, &item);
        const HistoryEntry& entry = entries_.at(static_cast<std::size_t>(item.lParam));
        act_({kind, entry});
        if (kind == HistoryStep::refuse) {
            // Every entry of the same picture goes, as from the history.
            for (int index = ListView_GetItemCount(list_); index-- > 0;) {
                // Counting down keeps the positions still to be visited unchanged by a deletion.
                // `entry` stays valid throughout, since entries_ never shrinks.
                LVITEMW other{};
                other.mask = LVIF_PARAM;
                other.iItem = index;
                ListView_GetItem(list_, &other);
                if (entries_.at(static_cast<std::size_t>(other.lParam)).file == entry.file) {
                    ListView_DeleteItem(list_, index);
                }
            }
            update_buttons();
        }
    }

    void tell(std::exception_ptr failure) const {
        std::string text(text_of(Message::menu_failed));
        const std::string reason = user_reason(failure);
        text += reason.empty() ? std::string(text_of(Message::reason_unknown)) : reason;
        MessageBoxW(dialog_, to_utf16(text).c_str(),
                    to_utf16(text_of(Message::menu_history)).c_str(), MB_OK | MB_ICONWARNING);
    }

    [[maybe_unused]] const WallpaperSwitcher& switcher_;
    // A reference, so the caller's function must outlive the dialog.
    const std::function<void(const HistoryStep&)>& act_;
    const std::vector<HistoryEntry> entries_;  // newest first; items keep their index
    HWND dialog_ = nullptr;
    HWND list_ = nullptr;
    HIMAGELIST images_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    // Set by the window's thread and read by the thumbnail thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thumbnails_;
};

}  // namespace

// DialogBoxParamW returns only once the dialog has ended, so the window object can live on this
// stack frame; its destructor then joins the thread.
void show_history_window(HINSTANCE instance, HWND owner, const WallpaperSwitcher& switcher,
                         const std::function<void(const HistoryStep&)>& act) {
    HistoryWindow window(switcher, act);
    DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_HISTORY), owner, &HistoryWindow::dialog_proc,
                    reinterpret_cast<LPARAM>(&window));
}

}  // namespace wallpaper
