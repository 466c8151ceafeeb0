// The names that make the program one per session and user, and what keeps
// another account from standing in for it, checked in this process with the
// program's own InstanceLock and HandoverWindow, and on the running program
// from outside. The expected names are built here from the system's own
// answers, not from the program's functions.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_text.h"
#include "tests/e2e/window_driver.h"
#include "window/last_error.h"
#include "window/single_instance.h"

namespace wallpaper::e2e {
namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

std::vector<BYTE> token_user() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    return buffer;
}

std::wstring sid_string(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"?";
    const std::unique_ptr<void, LocalFreeDeleter> owner(text);
    return text;
}

// "WallpaperSwitcher-<session>-<SID>" for this process.
std::wstring expected_name() {
    DWORD session = 0;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    std::vector<BYTE> user = token_user();
    return L"WallpaperSwitcher-" + to_utf16(std::to_string(session)) + L"-" +
           sid_string(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

std::wstring user_sid() {
    std::vector<BYTE> user = token_user();
    return sid_string(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

TEST(SingleInstance, NamesCarryTheSessionAndTheUser) {
    const std::wstring name = expected_name();
    EXPECT_NE(name.find(L"-S-1-5-"), std::wstring::npos) << to_utf8(name);
    EXPECT_EQ(handover_window_name(), name);
    EXPECT_EQ(instance_mutex_name(), L"Local\\" + name);
}

// The mutex is the user's own: owned by the user, open to the user alone.
TEST(SingleInstance, TheMutexIsOpenToTheUserAlone) {
    InstanceLock lock;
    ASSERT_TRUE(lock.claim());
    const Handle mutex(
        OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, instance_mutex_name().c_str()));
    ASSERT_TRUE(mutex) << GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(mutex.get(), SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
    EXPECT_EQ(sid_string(owner), user_sid());
    ASSERT_NE(dacl, nullptr) << "no DACL: open to everyone";
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(sid_string(const_cast<DWORD*>(&allowed->SidStart)), user_sid());
}

// A mutex of that name that another account made first is refused, rather
// than taken for a running copy of this user's.
TEST(SingleInstance, AMutexAnotherAccountMadeIsRefused) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owned by Local System, open to everyone: what a squatter would make.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    const std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const Handle squatter(CreateMutexW(&attributes, FALSE, instance_mutex_name().c_str()));
    ASSERT_TRUE(squatter);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    try {
        InstanceLock lock;
        ADD_FAILURE() << "a mutex owned by another account was taken as this user's";
    } catch (const WindowError& error) {
        EXPECT_EQ(error.step(), Message::instance_name_taken);
    }
}

// The later start's message passes the filter for lower integrity levels, so
// a copy started as administrator can still be reached.
TEST(SingleInstance, TheHandoverWindowLetsTheLaterStartThrough) {
    HandoverWindow window(GetModuleHandleW(nullptr));
    EXPECT_TRUE(window.lets_handover_through());
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, handover_class_name, expected_name().c_str()),
              window.hwnd());
    // Before the application takes its messages it answers a later start.
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window.hwnd(), started_again_message, 0, 0, SMTO_ABORTIFHUNG,
                                    5000, &answer));
    EXPECT_EQ(static_cast<HandoverAnswer>(answer), HandoverAnswer::shown);
}

}  // namespace
}  // namespace wallpaper::e2e
