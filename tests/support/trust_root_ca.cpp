// Adds a CA certificate to the trusted roots of the Wine prefix it runs in, so
// that the offline demo's program accepts the loopback server's certificate:
//
//   trust_root_ca <ca.der>
//
// Wine's crypt32 reads the root store once per process: programs started
// after this one see the certificate, those already running do not.
#include <windows.h>
// wincrypt.h builds on the types windows.h declares.
#include <wincrypt.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/win_text.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + wallpaper::to_utf8(path.wstring()));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void trust(const std::filesystem::path& der_file) {
    const std::string der = read_file(der_file);
    if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()))) {
        const DWORD error = GetLastError();
        throw std::runtime_error(
            "adding " + wallpaper::to_utf8(der_file.wstring()) +
            " to the trusted roots failed: " + wallpaper::system_error_text(error));
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: trust_root_ca <ca.der>\n", stderr);
        return 2;
    }
    try {
        trust(argv[1]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trust_root_ca: %s\n", error.what());
        return 1;
    }
}
