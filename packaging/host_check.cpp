// Checks a picture service host for the installer, with the program's own
// rules, so that /HOSTA= and the options page take exactly what the program
// takes. Reads WALLPAPER_HOST_KEY (A, B or C) and WALLPAPER_HOST_VALUE from
// the environment (no command line to quote), writes to the file named by
// WALLPAPER_HOST_RESULT, in UTF-16 LE without a byte order mark, the host the
// value names (exit code 0) or the reason it is refused (exit code 1).
// With WALLPAPER_HOST_ASK=categories it writes instead the labels of the
// host's categories from the program's category table ("影视、女神、风景"),
// which the options page shows beside the host's field.
// With WALLPAPER_HOST_ASK=interval it checks WALLPAPER_HOST_VALUE as the
// program checks its interval field (no key needed): it writes the text to
// keep (the value without blanks around it; "0.1" for an empty one) with
// exit code 0, or the reason it is refused with exit code 1.
#include <windows.h>

#include <string>

#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/settings/interval.h"
#include "switcher/settings/service_hosts.h"

namespace {

std::wstring environment(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

bool write_result(const std::wstring& path, const std::wstring& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const auto size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const bool ok = WriteFile(file, text.data(), size, &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring key = environment(L"WALLPAPER_HOST_KEY");
    const std::wstring result = environment(L"WALLPAPER_HOST_RESULT");
    if (!result.empty() && environment(L"WALLPAPER_HOST_ASK") == L"interval") {
        try {
            std::string value = wallpaper::to_utf8(environment(L"WALLPAPER_HOST_VALUE"));
            const auto first = value.find_first_not_of(" \t");
            value = first == std::string::npos
                        ? std::string()
                        : value.substr(first, value.find_last_not_of(" \t") - first + 1);
            // Empty means the default, as everywhere.
            if (value.empty()) value = wallpaper::initial_interval_text;
            if (wallpaper::interval_seconds_from_text(value)) {
                return write_result(result, wallpaper::to_utf16(value)) ? 0 : 2;
            }
        } catch (const std::exception&) {
        }
        return write_result(result, L"要填分钟数，例如 0.1 或 15，最长 31 天（44640 分钟）") ? 1
                                                                                             : 2;
    }
    if (result.empty() || key.size() != 1 || key[0] < L'A' || key[0] > L'C') return 2;
    const auto host = static_cast<wallpaper::ServiceHost>(key[0] - L'A');
    if (environment(L"WALLPAPER_HOST_ASK") == L"categories") {
        return write_result(result, wallpaper::to_utf16(wallpaper::host_categories(host))) ? 0 : 2;
    }
    try {
        const std::string value = wallpaper::to_utf8(environment(L"WALLPAPER_HOST_VALUE"));
        return write_result(result, wallpaper::to_utf16(wallpaper::parse_host_value(value, host)))
                   ? 0
                   : 2;
    } catch (const wallpaper::HostValueError& error) {
        return write_result(result, wallpaper::to_utf16(error.what())) ? 1 : 2;
    } catch (const std::exception&) {
        return write_result(result, L"不是有效的文字") ? 1 : 2;
    }
}
