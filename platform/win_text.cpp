#include "platform/win_text.h"

#include <windows.h>
#include <winhttp.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

namespace wallpaper {
namespace {

int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("text too long");
    return static_cast<int>(size);
}

// Wine's winhttp.dll carries no message table, and its system table lacks
// the Winsock codes Wine reports for network failures. These are the common ones.
const char* known_network_error(unsigned long code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case 10060:  // WSAETIMEDOUT
            return "The operation timed out";
        case ERROR_WINHTTP_INVALID_URL:
            return "The URL is invalid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "The URL does not use a recognized protocol";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "The server name could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case 10061:  // WSAECONNREFUSED
            return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case 10054:  // WSAECONNRESET
            return "The connection with the server was reset or terminated";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "The redirection failed: too many redirects, or a change of protocol";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "The server's certificate is not valid";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "An error occurred in the secure channel";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "The server's certificate was issued by an untrusted authority";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "The server's certificate does not name this server";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "The server's certificate has expired or is not yet valid";
        default:
            return nullptr;
    }
}

struct LocalFreeDeleter {
    void operator()(wchar_t* text) const { LocalFree(text); }
};

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = checked_length(utf8.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length <= 0) throw std::runtime_error("text is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = checked_length(utf16.size());
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size,
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) throw std::runtime_error("text is not valid UTF-16");
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, narrow.data(), length,
                        nullptr, nullptr);
    return narrow;
}

std::string system_error_text(unsigned long code, void* module) {
    DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(buffer);
    if (length == 0 || buffer == nullptr) {
        if (const char* text = known_network_error(code)) return text;
        return "unknown error " + std::to_string(code);
    }
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    try {
        return to_utf8(text);
    } catch (const std::runtime_error&) {
        return "error " + std::to_string(code);
    }
}

}  // namespace wallpaper
