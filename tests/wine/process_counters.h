#pragma once

#include <windows.h>

// winternl.h and psapi.h build on the types windows.h declares.
#include <psapi.h>
#include <winternl.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

// What the Windows tests watch a process use: its kernel handles and its
// private bytes.
namespace wallpaper::testing {

// Handles this process holds. GetProcessHandleCount answers 0 under Wine 8,
// so then the system's handle table is counted instead.
inline std::size_t handle_count() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;

    struct Entry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO
        ULONG process_id;
        UCHAR object_type;
        UCHAR flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {  // SYSTEM_HANDLE_INFORMATION
        ULONG count;
        Entry entries[1];
    };
    constexpr auto system_handle_information = static_cast<SYSTEM_INFORMATION_CLASS>(16);
    constexpr NTSTATUS length_mismatch = static_cast<NTSTATUS>(0xC0000004L);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status = NtQuerySystemInformation(
            system_handle_information, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == length_mismatch) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) throw std::runtime_error("the system's handle table cannot be read");
        break;
    }
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    std::size_t own = 0;
    for (ULONG i = 0; i < table->count; ++i) {
        if (table->entries[i].process_id == GetCurrentProcessId()) ++own;
    }
    return own;
}

// Private bytes: the commit charge, which Windows reports both as
// PagefileUsage and PrivateUsage; Wine 8 fills only the former.
inline std::uint64_t private_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        throw std::runtime_error("GetProcessMemoryInfo failed");
    }
    return counters.PagefileUsage;
}

}  // namespace wallpaper::testing
