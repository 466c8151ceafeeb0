// The loopback picture server as a program, for the Windows tests under Wine
// (which cannot host it) and for the offline demo.
//
//   picture_server --pki-dir DIR [--http-port N] [--https-port N]
//                  [--width W] [--height H] [--ready-file F] [--same-picture]
//
// --same-picture serves one picture, made at start, on every good answer (for
// benchmarks of large pictures).
//
// It also stands in for Bing's and Wallhaven's APIs (public_services.h),
// steered through /_control/api_fault?name=, retry_after?value=,
// bing_days?count=[&newest=], wallhaven_results?count=; /_control/api_log,
// targets and agent tell what was asked and with which User-Agent.
//
// DIR receives ca.pem, ca.der, localhost.pem and localhost.key (kept if they
// are already there). Both listeners share one fault and one request log, so
// a client that speaks only HTTP steers both through /_control/.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/picture_listener.h"
#include "tests/support/picture_server.h"

namespace {

using namespace wallpaper::testing;
namespace fs = std::filesystem;

struct Arguments {
    std::string pki_dir;
    int http_port = 0;
    int https_port = 0;
    int width = 8;
    int height = 8;
    std::string ready_file;
    bool same_picture = false;
};

int parse_int(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0) {
        throw std::invalid_argument(option + " needs a non-negative number, not '" + text + "'");
    }
    return value;
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--same-picture") {
            args.same_picture = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
        std::string value = argv[++i];
        if (option == "--pki-dir") {
            args.pki_dir = value;
        } else if (option == "--http-port") {
            args.http_port = parse_int(option, value);
        } else if (option == "--https-port") {
            args.https_port = parse_int(option, value);
        } else if (option == "--width") {
            args.width = parse_int(option, value);
        } else if (option == "--height") {
            args.height = parse_int(option, value);
        } else if (option == "--ready-file") {
            args.ready_file = value;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (args.pki_dir.empty()) throw std::invalid_argument("--pki-dir is required");
    return args;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

struct ServerIdentity {
    std::string cert_pem;
    std::string key_pem;
};

// A demo's Wine prefix trusts the CA it was first given, so an existing set is
// reused rather than replaced.
ServerIdentity load_or_make_pki(const fs::path& dir) {
    const fs::path ca_pem = dir / "ca.pem";
    const fs::path ca_der = dir / "ca.der";
    const fs::path cert = dir / "localhost.pem";
    const fs::path key = dir / "localhost.key";
    if (fs::exists(ca_pem) && fs::exists(ca_der) && fs::exists(cert) && fs::exists(key)) {
        return {read_file(cert), read_file(key)};
    }
    fs::create_directories(dir);
    TestPki pki = make_test_pki();
    write_file(ca_pem.string(), pki.ca_cert_pem);
    write_file(ca_der.string(), pem_to_der(pki.ca_cert_pem));
    write_file(cert.string(), pki.localhost_cert_pem);
    write_file(key.string(), pki.localhost_key_pem);
    return {pki.localhost_cert_pem, pki.localhost_key_pem};
}

// Written under another name and renamed, so a reader never sees half of it.
void write_ready_file(const std::string& path, int http_port, int https_port) {
    std::string temp = path + ".tmp";
    write_file(temp, std::to_string(http_port) + " " + std::to_string(https_port) + "\n");
    fs::rename(temp, path);
}

int run(const Arguments& args) {
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals wait for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ServerIdentity identity = load_or_make_pki(args.pki_dir);
    auto state = std::make_shared<PictureState>();

    ServerOptions http;
    http.port = args.http_port;
    http.picture_width = args.width;
    http.picture_height = args.height;
    http.same_picture = args.same_picture;
    ServerOptions https = http;
    https.https = true;
    https.port = args.https_port;
    https.cert_pem = identity.cert_pem;
    https.key_pem = identity.key_pem;

    PictureListener http_listener(http, state);
    PictureListener https_listener(https, state);

    std::cout << "picture_server: http on localhost:" << http_listener.port()
              << ", https on localhost:" << https_listener.port() << std::endl;
    if (!args.ready_file.empty()) {
        write_ready_file(args.ready_file, http_listener.port(), https_listener.port());
    }

    int received = 0;
    sigwait(&stop_signals, &received);
    std::cout << "picture_server: stopping on signal " << received << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_arguments(argc, argv));
    } catch (const std::invalid_argument& e) {
        std::cerr << "picture_server: " << e.what() << "\n"
                  << "usage: picture_server --pki-dir DIR [--http-port N] [--https-port N]"
                     " [--width W] [--height H] [--ready-file F] [--same-picture]\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "picture_server: " << e.what() << "\n";
        return 1;
    }
}
