#include "icecast/tls.hpp"

#include "icecast/builtin_roots.hpp"
#include "log/log.hpp"
#include "util/file_reader.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace kestrun_broadcaster_core::icecast::tls {
namespace {

const log::Target kLog("kestrun_broadcaster_core::icecast::tls");

// A trust bundle bigger than this is no trust bundle.
constexpr std::size_t kMaxBundleBytes = 32u << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The text of the oldest error on this thread's OpenSSL queue (the cause; the
// later ones only add where it was met), which is then emptied so no stale
// error leaks into the next call.
std::string take_error_text(std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  return code != 0 ? openssl_error_text(code) : std::string(fallback);
}

bool is_certificate_section(std::string_view name) {
  return name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD || name == PEM_STRING_X509_TRUSTED;
}

// One PEM section of a bundle.
struct PemSection {
  std::string name;
  std::string der;
};

enum class PemStep { Section, End, Broken };

// Reads the next PEM section from `bio`. At the end of the input (nothing but
// text without a BEGIN line left) the answer is End; a section that cannot be
// read gives Broken with OpenSSL's reason in `error`.
PemStep next_section(BIO* bio, PemSection& out, std::string& error) {
  ERR_clear_error();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return PemStep::End;
    }
    error = take_error_text("unreadable PEM section");
    return PemStep::Broken;
  }
  std::unique_ptr<char, OpensslFree> name_owner(name);
  std::unique_ptr<char, OpensslFree> header_owner(header);
  std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
  out.name = name;
  out.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  return PemStep::Section;
}

// The certificate of a section, or null with OpenSSL's reason in `error`.
std::unique_ptr<X509, X509Free> decode_certificate(const PemSection& section, std::string& error) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(section.der.data());
  const long len = static_cast<long>(section.der.size());
  X509* cert = section.name == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
  if (cert == nullptr) error = take_error_text("certificate does not parse");
  return std::unique_ptr<X509, X509Free>(cert);
}

bool add_anchor(X509_STORE* store, X509* cert, std::string& error) {
  ERR_clear_error();
  if (X509_STORE_add_cert(store, cert) == 1) return true;
  error = take_error_text("certificate refused as a trust anchor");
  return false;
}

// Adds every certificate of a PEM bundle that parses and that the store
// takes; others are skipped. A section that breaks the PEM reading ends the
// bundle and counts as one error.
void add_bundle(X509_STORE* store, std::string_view pem, std::size_t& added, std::size_t& errors) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ++errors;
    return;
  }
  PemSection section;
  std::string error;
  for (;;) {
    const PemStep step = next_section(bio.get(), section, error);
    if (step == PemStep::End) return;
    if (step == PemStep::Broken) {
      ++errors;
      return;
    }
    if (!is_certificate_section(section.name)) continue;
    auto cert = decode_certificate(section, error);
    if (cert && add_anchor(store, cert.get(), error)) ++added;
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

util::FileReadRules bundle_rules() {
  util::FileReadRules rules;
  rules.max_bytes = kMaxBundleBytes;
  return rules;
}

// Reads one bundle file into the store. A missing file is no error (the
// system simply has no such store); any other failure to read it is one.
void load_bundle_file(X509_STORE* store, const std::filesystem::path& path, std::size_t& added,
                      std::size_t& errors) {
  auto content = util::read_file(path, bundle_rules());
  if (!content) {
    if (content.error().kind != util::FileReadError::Kind::NotFound) ++errors;
    return;
  }
  add_bundle(store, content->bytes, added, errors);
}

// The system's trust store as OpenSSL itself would find it: the bundle file
// ($SSL_CERT_FILE, else OpenSSL's default file) and, when that yields nothing
// or $SSL_CERT_DIR is set, every file of the certificate folders
// ($SSL_CERT_DIR, a colon-separated list, else OpenSSL's default folder).
void load_system_store(X509_STORE* store, std::size_t& added, std::size_t& errors) {
  const std::string file = env_text(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file());
  load_bundle_file(store, file, added, errors);

  const auto dir_env = env_text(X509_get_default_cert_dir_env());
  if (added > 0 && !dir_env) return;
  const std::string dirs = dir_env.value_or(X509_get_default_cert_dir());
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) ++errors;
      continue;
    }
    for (const auto& entry : it) {
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec)) continue;
      load_bundle_file(store, entry.path(), added, errors);
    }
  }
}

// Reads the extra CA file: every certificate section goes into the store.
util::Result<std::size_t, std::string> load_extra_ca(X509_STORE* store, const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto content = util::read_file(path, bundle_rules());
  if (!content) return util::err("extra CA " + shown + ": " + content.error().message());
  const std::string& pem = content->bytes;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return util::err("extra CA " + shown + ": " + take_error_text("out of memory"));
  std::size_t certs = 0;
  PemSection section;
  std::string error;
  for (;;) {
    const PemStep step = next_section(bio.get(), section, error);
    if (step == PemStep::End) break;
    if (step == PemStep::Broken) return util::err("extra CA " + shown + ": " + error);
    if (!is_certificate_section(section.name)) continue;
    auto cert = decode_certificate(section, error);
    if (!cert || !add_anchor(store, cert.get(), error)) return util::err("extra CA " + shown + ": " + error);
    ++certs;
  }
  if (certs == 0) return util::err("extra CA " + shown + ": no certificate found");
  return certs;
}

// The ALPN list in its wire form: each name preceded by its length. Names
// that are empty or longer than 255 bytes cannot be sent and are left out.
std::string alpn_wire(const std::vector<std::string>& alpn) {
  std::string wire;
  for (const auto& name : alpn) {
    if (name.empty() || name.size() > 255) continue;
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  return wire;
}

}  // namespace

std::string openssl_error_text(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::size_t builtin_root_count() { return builtin_roots().size(); }

util::Result<TlsContext, std::string> TlsContext::create(const std::optional<std::filesystem::path>& extra_ca,
                                                        Logging logging) {
  const bool logs = logging == Logging::On;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  if (!store) return util::err(take_error_text("cannot create a certificate store"));

  std::size_t builtin = 0;
  std::size_t builtin_errors = 0;
  for (const std::string_view pem : builtin_roots()) add_bundle(store.get(), pem, builtin, builtin_errors);
  if (logs && (builtin_errors != 0 || builtin != builtin_roots().size())) {
    kLog.warn("built-in root certificates not all usable built_in={} usable={}", builtin_roots().size(), builtin);
  }

  std::size_t native = 0;
  std::size_t errors = 0;
  load_system_store(store.get(), native, errors);
  if (logs && errors != 0) kLog.debug("some native root certificates could not be loaded errors={}", errors);
  if (logs) kLog.debug("loaded native root certificates native={}", native);

  if (extra_ca) {
    KB_TRY(const std::size_t certs, load_extra_ca(store.get(), *extra_ca));
    if (logs) kLog.info("trusting extra CA path={} certs={}", *extra_ca, certs);
  }
  return TlsContext(std::move(store));
}

ClientConfig TlsContext::build(const std::vector<std::string>& alpn) const {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) {
    // Only an allocation failure gets here; like a failed `new`, it ends the
    // process instead of handing out a configuration that cannot connect.
    std::fprintf(stderr, "TlsContext::build: SSL_CTX_new failed: %s\n", take_error_text("out of memory").c_str());
    std::abort();
  }
  ClientConfig ctx(raw, SslCtxFree{});
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  SSL_CTX_set1_cert_store(raw, store_.get());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  const std::string wire = alpn_wire(alpn);
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return ctx;
}

bool TlsContext::install_into(SSL_CTX* ctx) const {
  if (ctx == nullptr) return false;
  if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION &&
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set1_cert_store(ctx, store_.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(ctx));
  return true;
}

}  // namespace kestrun_broadcaster_core::icecast::tls
