/*
 * Builds a small certificate authority with OpenSSL and signs server certificates with it. The
 * constructor makes a self-signed root and keeps its key and certificate in Impl; issue() then
 * makes a fresh key and certificate for each call and signs with the root's key. Both go through
 * new_cert for the common fields, then add_ext, then signing, and finish by writing PEM text into
 * the object's temporary directory. OpenSSL failures that are checked end in an exception from
 * fail().
 */
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kb_test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest entry of OpenSSL's error queue, then empties the queue so that a later
// failure does not show a stale reason.
[[noreturn]] void fail(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("test CA: " + what + ": " + buf);
}

Key make_key(TestCa::KeyType type) {
  EVP_PKEY* k = type == TestCa::KeyType::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (k == nullptr) fail("key generation");
  return Key(k);
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The context tells OpenSSL where derived values come from: "hash" is computed from the key of
// `cert`, while "keyid" is copied from `issuer`. The root passes itself as both. The public key
// must therefore be set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(const std::string& common_name, EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared (0xff becomes 0x7f) the serial fits in 16 bytes of DER, which would
  // otherwise need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrun tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM_write_bio_X509");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into the string before the BIO
  // is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
};

TestCa::TestCa(std::string common_name, KeyType key_type) : key_type_(key_type), impl_(std::make_unique<Impl>()) {
  impl_->key = make_key(key_type);
  impl_->cert = new_cert(common_name, impl_->key.get());
  X509* cert = impl_->cert.get();
  // Issuer and subject are the same name, which makes this the self-signed root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() needs this identifier on the root, because "keyid:always" fails when the issuer has
  // none to copy.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers the names, dates and extensions, so signing has to follow the last change
  // to them.
  if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0) fail("signing the CA");
  cert_pem_ = to_pem(cert);
  cert_file_ = dir_ / "ca.crt";
  write_file(cert_file_, cert_pem_);
}

TestCa::~TestCa() = default;

IssuedCert TestCa::issue(const std::vector<std::string>& names, const std::string& stem) {
  if (names.empty()) throw std::runtime_error("test CA: a certificate needs at least one name");
  Key key = make_key(key_type_);
  Cert cert = new_cert(names.front(), key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip_literal(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("signing " + names.front());

  IssuedCert out;
  out.cert_pem = to_pem(cert.get());
  out.key_pem = to_pem(key.get());
  // A second call with the same `stem` overwrites the first call's files, so certificates needed
  // side by side must have different stems.
  out.cert_file = dir_ / (stem + ".crt");
  out.key_file = dir_ / (stem + ".key");
  out.combined_file = dir_ / (stem + ".pem");
  write_file(out.cert_file, out.cert_pem);
  write_file(out.key_file, out.key_pem);
  write_file(out.combined_file, out.cert_pem + out.key_pem);
  return out;
}

}  // namespace kb_test
