#include "icecast/tls.hpp"

#include "icecast/builtin_roots.hpp"
#include "log/log.hpp"
#include "util/file_reader.hpp"
#include "util/lock.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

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
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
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

// Where the system store is read from, as OpenSSL itself would look.
struct SystemStoreSources {
  std::string file;
  std::optional<std::string> dir_env;
  std::string dirs;
};

SystemStoreSources system_store_sources() {
  SystemStoreSources s;
  s.file = env_text(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file());
  s.dir_env = env_text(X509_get_default_cert_dir_env());
  s.dirs = s.dir_env.value_or(X509_get_default_cert_dir());
  return s;
}

std::vector<std::filesystem::path> folders_of(const std::string& dirs) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::filesystem::path dir = dirs.substr(start, end - start);
    start = end + 1;
    if (!dir.empty()) out.push_back(std::move(dir));
  }
  return out;
}

// The system's trust store as OpenSSL itself would find it: the bundle file
// ($SSL_CERT_FILE, else OpenSSL's default file) and, when that yields nothing
// or $SSL_CERT_DIR is set, every file of the certificate folders
// ($SSL_CERT_DIR, a colon-separated list, else OpenSSL's default folder).
void load_system_store(X509_STORE* store, const SystemStoreSources& sources, std::size_t& added,
                       std::size_t& errors) {
  load_bundle_file(store, sources.file, added, errors);
  if (added > 0 && !sources.dir_env) return;
  for (const auto& dir : folders_of(sources.dirs)) {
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

namespace {

// What the system store was read from: the places, and each one's size and
// time of change, so that a bundle rewritten or a folder changed by a system
// update is read again.
std::string fingerprint_of(const SystemStoreSources& sources) {
  std::string out;
  const auto add = [&out](const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    out += path.string();
    out += '\0';
    if (ec || !std::filesystem::exists(status)) {
      out += "-\n";
      return;
    }
    const auto changed = std::filesystem::last_write_time(path, ec);
    // A file's size, a folder's number of entries: either changes with what
    // it holds even within the file system's clock tick.
    std::uintmax_t size = 0;
    if (std::filesystem::is_regular_file(status)) {
      size = std::filesystem::file_size(path, ec);
    } else if (std::filesystem::is_directory(status)) {
      for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) ++size;
    }
    out += std::to_string(changed.time_since_epoch().count()) + ' ' + std::to_string(size) + '\n';
  };
  add(sources.file);
  out += sources.dir_env ? "env\n" : "default\n";
  for (const auto& dir : folders_of(sources.dirs)) add(dir);
  return out;
}

// The built-in anchors and the system store in one store, parsed once and
// shared by every context made without an extra CA. Parsing a few hundred
// certificates is most of what making a context costs, and the application
// makes one for each web client, cloud client and core start.
struct BaseStore {
  std::shared_ptr<X509_STORE> store;
  std::string fingerprint;
  std::size_t builtin = 0;
  std::size_t builtin_errors = 0;
  std::size_t native = 0;
  std::size_t errors = 0;
};

// The last store made. A plain mutex guards only the pointer, held to copy or
// replace it. Never destroyed: freeing the store at exit could come after
// OpenSSL's own clean-up.
struct BaseCache {
  std::mutex mutex;
  std::shared_ptr<const BaseStore> last;
};
BaseCache& base_cache() {
  static BaseCache& cache = *new BaseCache;
  return cache;
}

util::Result<std::shared_ptr<const BaseStore>, std::string> base_store() {
  const SystemStoreSources sources = system_store_sources();
  std::string fingerprint = fingerprint_of(sources);
  BaseCache& cache = base_cache();
  {
    auto guard = util::lock(cache.mutex);
    if (cache.last && cache.last->fingerprint == fingerprint) return cache.last;
  }
  // Parsed outside the lock: two threads may both parse, and the later one's
  // store replaces the other's, which stays valid for whoever holds it.
  auto base = std::make_shared<BaseStore>();
  base->fingerprint = std::move(fingerprint);
  base->store = std::shared_ptr<X509_STORE>(X509_STORE_new(), StoreFree{});
  if (!base->store) return util::err(take_error_text("cannot create a certificate store"));
  for (const std::string_view pem : builtin_roots()) add_bundle(base->store.get(), pem, base->builtin, base->builtin_errors);
  load_system_store(base->store.get(), sources, base->native, base->errors);
  std::shared_ptr<const BaseStore> shared = std::move(base);
  auto guard = util::lock(cache.mutex);
  cache.last = shared;
  return shared;
}

// A new store holding every certificate of `base`, for a context that adds
// its own.
util::Result<std::shared_ptr<X509_STORE>, std::string> copy_of(X509_STORE* base) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  if (!store) return util::err(take_error_text("cannot create a certificate store"));
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(base);
  if (certs == nullptr) return util::err(take_error_text("cannot read the certificate store"));
  bool ok = true;
  for (int i = 0; ok && i < sk_X509_num(certs); ++i) ok = X509_STORE_add_cert(store.get(), sk_X509_value(certs, i)) == 1;
  sk_X509_pop_free(certs, X509_free);
  if (!ok) return util::err(take_error_text("cannot copy the certificate store"));
  return store;
}

}  // namespace

util::Result<TlsContext, std::string> TlsContext::create(const std::optional<std::filesystem::path>& extra_ca,
                                                        Logging logging) {
  const bool logs = logging == Logging::On;
  KB_TRY(const std::shared_ptr<const BaseStore> base, base_store());
  if (logs && (base->builtin_errors != 0 || base->builtin != builtin_roots().size())) {
    kLog.warn("built-in root certificates not all usable built_in={} usable={}", builtin_roots().size(),
              base->builtin);
  }
  if (logs && base->errors != 0) kLog.debug("some native root certificates could not be loaded errors={}", base->errors);
  if (logs) kLog.debug("loaded native root certificates native={}", base->native);
  if (!extra_ca) return TlsContext(base->store);

  KB_TRY(std::shared_ptr<X509_STORE> store, copy_of(base->store.get()));
  KB_TRY(const std::size_t certs, load_extra_ca(store.get(), *extra_ca));
  if (logs) kLog.info("trusting extra CA path={} certs={}", *extra_ca, certs);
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
