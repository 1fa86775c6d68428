/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then writes both
 * certificates and the server's key as PEM files. The TestCa constructor drives it: the CA's key
 * and certificate come first because make_cert needs them to sign the server's. The CA's key is
 * not written, so nothing more can be signed once the constructor returns. OpenSSL objects sit in
 * owning pointers, and a failed step throws through check, which frees them on the way out.
 */
#include "tests/support/test_ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {
namespace fs = std::filesystem;

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  char text[256] = "no OpenSSL error";
  // Takes the oldest queued error, usually the nearest to the cause; the queue is then cleared so
  // that a later failure does not report leftovers.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("TestCa: " + what + ": " + text);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EC P-256 key generation");
  return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Extension ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  // X509_add_ext stores a copy, so ext still frees its own; -1 appends at the end.
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// Signed by `issuer` with `issuer_key`; self-signed when `issuer` is null.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
               EVP_PKEY* issuer_key, bool is_ca, const std::vector<std::string>& extra_names = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  Bignum serial(BN_new());
  // The top bit is forced to one, so the serial is never zero and always 64 bits long.
  check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr,
        "serial number");
  // Valid from 3600 seconds ago, which tolerates a clock slightly behind, until 172800 seconds
  // ahead.
  check(X509_set_version(x, X509_VERSION_3) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -60L * 60) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 2L * 24 * 60 * 60) != nullptr &&
            X509_set_pubkey(x, key) == 1,
        "certificate fields");
  X509_NAME* name = X509_get_subject_name(x);
  // name points into the certificate, so this edits it in place. It must precede setting the
  // issuer, which for a self-signed certificate copies this same name.
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0) == 1 &&
            X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1,
        "certificate names");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" and "keyid" values below are computed from the certificates given here, so the
  // public key must already be set.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier and fails if there is none, which is why the CA
    // gets one too.
    add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    std::string names = "DNS:localhost,IP:127.0.0.1";
    for (const auto& extra : extra_names) names += ",DNS:" + extra;
    add_extension(x, &ctx, NID_subject_alt_name, names.c_str());
  }
  // Has to come last: the signature covers every field and extension set above.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signing the certificate");
  return cert;
}

Bio open_for_writing(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, ("cannot write " + path.string()).c_str());
  return bio;
}

void write_cert(const fs::path& path, X509* cert) {
  Bio bio = open_for_writing(path);
  // The flush brings out a write error, such as a full disk, that closing the file in the deleter
  // would hide.
  check(PEM_write_bio_X509(bio.get(), cert) == 1 && BIO_flush(bio.get()) == 1,
        ("cannot write " + path.string()).c_str());
}

void write_key(const fs::path& path, EVP_PKEY* key) {
  Bio bio = open_for_writing(path);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            BIO_flush(bio.get()) == 1,
        ("cannot write " + path.string()).c_str());
}

std::string random_hex(int bytes) {
  Bignum n(BN_new());
  check(n && BN_rand(n.get(), bytes * 8, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  // Leading zero bytes are dropped, so 8 bytes give at most 16 digits, sometimes fewer. The buffer
  // is OpenSSL's and needs OPENSSL_free.
  char* hex = BN_bn2hex(n.get());
  check(hex != nullptr, "BN_bn2hex");
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

}  // namespace

TestCa::TestCa(fs::path folder) : TestCa(std::move(folder), {}) {}

TestCa::TestCa(fs::path folder, const std::vector<std::string>& extra_names)
    : ca_cert_(folder / "ca.pem"), cert_(folder / "cert.pem"), key_(folder / "key.pem") {
  fs::create_directories(folder);
  Key ca_key = make_key();
  // A distinct name per CA, so that two of them are unrelated in every respect.
  Cert ca = make_cert(ca_key.get(), "Tolvekos Test CA " + random_hex(8), nullptr, ca_key.get(),
                      true);
  Key leaf_key = make_key();
  Cert leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false, extra_names);
  write_cert(ca_cert_, ca.get());
  write_cert(cert_, leaf.get());
  write_key(key_, leaf_key.get());
}

}  // namespace testsupport
