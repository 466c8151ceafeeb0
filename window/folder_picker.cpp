#include "window/folder_picker.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <memory>

#include "switcher/checks/answer_within.h"

namespace wallpaper {
namespace {

// How long the click on "浏览…" may wait to learn whether the start folder is
// there; past it, the picker opens without it.
constexpr std::chrono::milliseconds start_folder_bound{1500};

// True when `start` is a folder now. Asked off the window's thread: a path on
// a share that has gone offline (or a mapped drive whose server is away)
// holds the asking thread for the network's whole time-out.
bool start_folder_reachable(const std::wstring& start) {
    if (start.empty()) return false;
    return answer_within(
               [start] {
                   const DWORD attributes = GetFileAttributesW(start.c_str());
                   return attributes != INVALID_FILE_ATTRIBUTES &&
                          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
               },
               start_folder_bound)
        .value_or(false);
}

template <typename Interface>
struct Release {
    void operator()(Interface* object) const { object->Release(); }
};
template <typename Interface>
using ComPtr = std::unique_ptr<Interface, Release<Interface>>;

struct CoTaskText {
    void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

// COM for this thread for one scope; the dialog's thread may have it already.
class ComScope {
public:
    ComScope()
        : ok_(SUCCEEDED(
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (ok_) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool ok_;
};

enum class Outcome { picked, cancelled, unavailable };

// Its GUIDs through __uuidof, not the CLSID_ and IID_ names: those come from
// an import library object with every GUID of the system, 40 KB in the static
// program.
Outcome pick_with_item_dialog(HWND owner, const std::wstring& start, const std::wstring& title,
                              std::wstring& picked) {
    IFileOpenDialog* raw = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(FileOpenDialog), nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(IFileOpenDialog), reinterpret_cast<void**>(&raw)))) {
        return Outcome::unavailable;
    }
    const ComPtr<IFileOpenDialog> dialog(raw);
    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(dialog->GetOptions(&options)) ||
        FAILED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM |
                                  FOS_PATHMUSTEXIST))) {
        return Outcome::unavailable;
    }
    dialog->SetTitle(title.c_str());
    IShellItem* folder = nullptr;
    if (!start.empty() &&
        SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, __uuidof(IShellItem),
                                              reinterpret_cast<void**>(&folder)))) {
        const ComPtr<IShellItem> owned(folder);
        dialog->SetFolder(owned.get());
    }
    const HRESULT shown = dialog->Show(owner);
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Outcome::cancelled;
    if (FAILED(shown)) return Outcome::unavailable;
    IShellItem* result = nullptr;
    if (FAILED(dialog->GetResult(&result))) return Outcome::cancelled;
    const ComPtr<IShellItem> item(result);
    wchar_t* path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return Outcome::cancelled;
    const std::unique_ptr<wchar_t, CoTaskText> owned_path(path);
    picked = path;
    return Outcome::picked;
}

int CALLBACK select_start(HWND browser, UINT message, LPARAM, LPARAM start) {
    if (message == BFFM_INITIALIZED && start)
        SendMessageW(browser, BFFM_SETSELECTIONW, TRUE, start);
    return 0;
}

std::optional<std::wstring> pick_with_browser(HWND owner, const std::wstring& start,
                                              const std::wstring& title) {
    BROWSEINFOW info{};
    info.hwndOwner = owner;
    info.lpszTitle = title.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    info.lpfn = &select_start;
    info.lParam = start.empty() ? 0 : reinterpret_cast<LPARAM>(start.c_str());
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (!list) return std::nullopt;
    const std::unique_ptr<ITEMIDLIST, decltype(&CoTaskMemFree)> owned(list, &CoTaskMemFree);
    std::wstring path(MAX_PATH, L'\0');
    if (!SHGetPathFromIDListW(list, path.data())) return std::nullopt;
    path.resize(wcslen(path.c_str()));
    return path;
}

}  // namespace

std::optional<std::wstring> pick_folder(HWND owner, const std::wstring& wanted_start,
                                        const std::wstring& title) {
    // Only a folder found there is handed to the picker, which would look
    // for it on this thread.
    const std::wstring start = start_folder_reachable(wanted_start) ? wanted_start : L"";
    const ComScope com;
    std::wstring picked;
    switch (pick_with_item_dialog(owner, start, title, picked)) {
        case Outcome::picked:
            return picked;
        case Outcome::cancelled:
            return std::nullopt;
        case Outcome::unavailable:
            break;
    }
    return pick_with_browser(owner, start, title);
}

}  // namespace wallpaper
