#pragma once

#include <memory>
#include <type_traits>

namespace wallpaper {

// Calls `Close` on a handle; the deleter of UniqueHandle.
template <auto Close>
struct CloseWith {
    template <typename Handle>
    void operator()(Handle handle) const {
        Close(handle);
    }
};

// A move-only owner of a Windows handle (HANDLE, HWND, HFONT, HINTERNET, ...)
// that `Close` releases. Built on unique_ptr, so no copy can close it twice.
template <typename Handle, auto Close>
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<Handle>, CloseWith<Close>>;

}  // namespace wallpaper
