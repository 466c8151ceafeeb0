/*
 * Makes a small set of certificates in memory with OpenSSL and hands it out as PEM text. Keys come
 * first, then the two CAs, then the server certificates they sign; make_cert does the work for CAs
 * and servers alike, and the issuer and the list of extensions set them apart. A failing OpenSSL
 * call ends in fail, which throws, while the smart pointers free what was made so far.
 * shared_test_pki keeps one set for the whole process.
 */
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/picture_server.h"
#include "tests/support/temp_dir.h"

namespace wallpaper::testing {

namespace {

// With the free function as a template argument the deleter has no state, so none has to be passed
// when a pointer is made.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Reports the oldest queued error and clears the rest, so that a later failure does not show them.
// OpenSSL's queue belongs to the thread, so call this on the thread where the call failed.
[[noreturn]] void fail(const std::string& what) {
    char reason[256] = "no OpenSSL error queued";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error("test PKI: " + what + ": " + reason);
}

KeyPtr make_key() {
    // RSA 2048 with SHA-256 signatures: what Wine's schannel (GnuTLS) accepts
    // without question.
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) fail("RSA key generation");
    return key;
}

struct Identity {
    X509Ptr cert;
    KeyPtr key;
};

using Extensions = std::vector<std::pair<int, std::string>>;

// A certificate for `key`, signed by `issuer` or, without one, by itself.
X509Ptr make_cert(EVP_PKEY* key, const std::string& common_name, const Identity* issuer,
                  const Extensions& extensions) {
    X509Ptr cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) fail("X509_new");

    BignumPtr serial(BN_new());
    // 64 random bits with the top one set: not zero, and in practice distinct among the
    // certificates of one issuer. The number is written into the certificate's own serial field.
    if (!serial || !BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        fail("serial number");
    }

    constexpr long kDay = 24 * 60 * 60;
    // Offsets are in seconds from now. Starting a day back allows for a clock that runs behind,
    // and 29 days ahead make 30 in all.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 29 * kDay)) {
        fail("validity");
    }

    X509_NAME* subject = X509_get_subject_name(cert.get());
    auto text = reinterpret_cast<const unsigned char*>(common_name.c_str());
    // subject is the certificate's own object, so the name is added in place. That has to come
    // before the issuer name, which a self-signed certificate copies from it.
    if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text, -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(),
                              issuer ? X509_get_subject_name(issuer->cert.get()) : subject) ||
        !X509_set_pubkey(cert.get(), key)) {
        fail("names");
    }

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context says where key identifiers come from: "hash" is taken over this certificate's
    // public key, which is therefore set above, and "keyid" is copied from the issuer's
    // certificate.
    X509V3_set_ctx(&context, issuer ? issuer->cert.get() : cert.get(), cert.get(), nullptr, nullptr,
                   0);
    for (const auto& [nid, value] : extensions) {
        ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        if (!extension || !X509_add_ext(cert.get(), extension.get(), -1)) {
            fail(std::string("extension ") + OBJ_nid2sn(nid) + "=" + value);
        }
    }

    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would make it invalid.
    if (X509_sign(cert.get(), issuer ? issuer->key.get() : key, EVP_sha256()) <= 0) fail("sign");
    return cert;
}

// The subject key identifier is needed: "keyid:always" in make_server copies it and fails without
// one.
Identity make_ca(const std::string& common_name, KeyPtr key) {
    Identity ca{nullptr, std::move(key)};
    ca.cert = make_cert(ca.key.get(), common_name, nullptr,
                        {
                            {NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"},
                        });
    return ca;
}

// Clients match the host against the DNS entry of the subject alternative name, so dns_name goes
// there as well as into the common name.
Identity make_server(const std::string& dns_name, const Identity& ca, KeyPtr key) {
    Identity server{nullptr, std::move(key)};
    server.cert = make_cert(server.key.get(), dns_name, &ca,
                            {
                                {NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "DNS:" + dns_name},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"},
                            });
    return server;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the caller frees the
    // BIO.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert)) fail("PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        fail("PEM_write_bio_PrivateKey");
    }
    return bio_text(bio.get());
}

}  // namespace

TestPki make_test_pki() {
    // RSA key generation takes nearly all the time, so the three keys are
    // made side by side, and the three server certificates share one key (a
    // leaf key plays no part in whether a chain is trusted). The two CAs keep
    // their own keys: with one key, the stranger's certificates would carry
    // the trusted CA's key identifier and verify against it.
    auto ca_key = std::async(std::launch::async, make_key);
    auto stranger_key = std::async(std::launch::async, make_key);
    KeyPtr server_key = make_key();
    // Each KeyPtr drops one reference when it goes, so each shared one first takes its own;
    // without that the key would be freed more than once.
    auto share = [&] {
        if (EVP_PKEY_up_ref(server_key.get()) != 1) fail("EVP_PKEY_up_ref");
        return KeyPtr(server_key.get());
    };
    // get waits for the key and rethrows what make_key threw on its thread.
    Identity ca = make_ca("Wallpaper Test CA", ca_key.get());
    Identity stranger_ca = make_ca("Wallpaper Untrusted CA", stranger_key.get());
    Identity localhost = make_server("localhost", ca, share());
    Identity other_host = make_server("other-host.invalid", ca, share());
    // Same name and key as localhost, so the issuer is what makes a client refuse it.
    Identity untrusted = make_server("localhost", stranger_ca, share());

    TestPki pki;
    pki.ca_cert_pem = cert_pem(ca.cert.get());
    pki.localhost_cert_pem = cert_pem(localhost.cert.get());
    pki.localhost_key_pem = key_pem(localhost.key.get());
    pki.other_host_cert_pem = cert_pem(other_host.cert.get());
    pki.other_host_key_pem = key_pem(other_host.key.get());
    pki.untrusted_cert_pem = cert_pem(untrusted.cert.get());
    pki.untrusted_key_pem = key_pem(untrusted.key.get());
    return pki;
}

std::string pem_to_der(const std::string& cert_pem) {
    BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    if (!bio) fail("BIO_new_mem_buf");
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("reading a PEM certificate");
    // A null pointer makes i2d_X509 allocate the buffer, which OPENSSL_free then has to release.
    unsigned char* der = nullptr;
    int size = i2d_X509(cert.get(), &der);
    if (size <= 0) fail("i2d_X509");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because buffered bytes may fail to be written only at this flush.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

const SharedTestPki& shared_test_pki() {
    // folder comes first: the initializer below writes into it, and statics are destroyed in
    // reverse order, so it outlives shared.
    static const TempDir folder;
    // Concurrent first calls wait for one set; if making it throws, the next call tries again.
    static const SharedTestPki shared = [] {
        SharedTestPki made{make_test_pki(), (folder.path() / "ca.pem").string()};
        write_file(made.ca_file, made.pki.ca_cert_pem);
        return made;
    }();
    return shared;
}

}  // namespace wallpaper::testing
