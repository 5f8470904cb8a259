#pragma once
// Whom the core trusts over TLS, decided in one place. One `TlsContext` is
// made when the core starts; every TLS connection of the core (stream outputs,
// the backend client, title updates) verifies servers against its root store.
//
// The store is filled once, in this order: the built-in anchors compiled into
// the program (icecast/builtin_roots.hpp), the system's trust store, and the
// optional extra CA file. After `create` it never changes, so every client
// configuration shares it without copying and any thread may use it.
//
// The built-in anchors and the system store are parsed once per process and
// shared by every context without an extra CA; the system store is read again
// when its files or folders change (a system update) or the environment
// points elsewhere.

#include "util/result.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::icecast::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
// A client configuration: an OpenSSL context that connections are made from.
// Shared, since every stream output takes its connections from the same one.
using ClientConfig = std::shared_ptr<SSL_CTX>;

class TlsContext {
public:
  // Whether `create` reports what it loaded. A client that writes no log
  // lines of its own (the cloud link's) builds its store quietly.
  enum class Logging { On, Quiet };

  // Builds the root store. Only the extra CA file can fail it, with
  // "extra CA {path}: {reason}" or "extra CA {path}: no certificate found".
  // The system store's gaps are never errors (they are logged at debug level).
  static util::Result<TlsContext, std::string> create(const std::optional<std::filesystem::path>& extra_ca,
                                                      Logging logging = Logging::On);

  // A fresh client configuration: TLS 1.2 and 1.3 only, servers verified
  // against the shared store, no client certificate, and `alpn` offered in
  // this order (none at all when empty). Never fails.
  ClientConfig build(const std::vector<std::string>& alpn) const;

  // Puts the shared store into a TLS context made elsewhere and raises its
  // lowest protocol version to TLS 1.2; everything else of `ctx` (its ALPN
  // list among them) stays as its maker set it. For libcurl, call it from a
  // CURLOPT_SSL_CTX_FUNCTION callback with the SSL_CTX* the callback gets.
  // Returns false when OpenSSL refuses (then `ctx` is unchanged).
  bool install_into(SSL_CTX* ctx) const;

  // The shared store (read-only once built).
  X509_STORE* store() const { return store_.get(); }

private:
  explicit TlsContext(std::shared_ptr<X509_STORE> store) : store_(std::move(store)) {}

  std::shared_ptr<X509_STORE> store_;
};

// How many certificates the built-in set holds.
std::size_t builtin_root_count();

// OpenSSL's own text for a packed error code: its reason ("certificate verify
// failed"), or the whole error string when the reason has no text.
std::string openssl_error_text(unsigned long code);

}  // namespace kestrun_broadcaster_core::icecast::tls
