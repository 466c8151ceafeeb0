#pragma once

#include <windows.h>

// winternl.h and psapi.h build on the types windows.h declares.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/unique_handle.h"

// What the Windows tests watch a process use: its kernel handles, its
// threads, its private bytes and the bytes its heaps hand out.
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

// Threads of this process. Each one's stack is part of the private bytes.
inline std::size_t thread_count() {
    const HANDLE made = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (made == INVALID_HANDLE_VALUE) throw std::runtime_error("no snapshot of the threads");
    const UniqueHandle<HANDLE, &CloseHandle> snapshot(made);
    std::size_t own = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(made, &entry); more; more = Thread32Next(made, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++own;
    }
    return own;
}

// Bytes handed out and not yet freed on all of this process's heaps: what a
// leak of allocations grows, whatever the heaps keep committed besides.
inline std::uint64_t heap_bytes_in_use() {
    std::vector<HANDLE> heaps(64);
    for (;;) {
        const DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        if (count == 0) throw std::runtime_error("GetProcessHeaps failed");
        if (count <= heaps.size()) {
            heaps.resize(count);
            break;
        }
        heaps.resize(count);
    }
    std::uint64_t in_use = 0;
    for (const HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;  // a heap made without serialization
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) in_use += entry.cbData;
        }
        HeapUnlock(heap);
    }
    return in_use;
}

}  // namespace wallpaper::testing
