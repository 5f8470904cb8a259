#pragma once
// The server side of TLS for the transport tests: an OpenSSL server context
// with a certificate of the throw-away CA, which records what each client
// hello offered (ALPN list, server name).

#include "support/test_ca.hpp"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace transport_test {

struct HelloSeen {
  bool alpn_offered = false;
  std::vector<std::string> alpn;
  bool sni_offered = false;
  std::string sni;
};

class TlsServerContext {
public:
  // `max_version`: 0 for OpenSSL's default range, else the newest version
  // this server accepts (TLS1_1_VERSION for a server too old for us).
  explicit TlsServerContext(const kb_test::IssuedCert& cert, int max_version = 0);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  // What the newest client hello offered; none before the first one.
  std::optional<HelloSeen> last_hello() const;

  static int on_hello(SSL* ssl, int* alert, void* arg);

private:
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mutex_;
  std::optional<HelloSeen> last_;
};

// Accepts TLS on a connected socket with `server`: the server's connection,
// or null when the handshake failed.
SSL* accept_tls(const TlsServerContext& server, int fd);

// Runs a handshake between `client` and a server made from `server` over an
// in-memory pair of BIOs. Returns the client's result of SSL_do_handshake (1
// on success) and leaves the client's error on its queue.
int handshake_in_memory(SSL* client, const TlsServerContext& server);

}  // namespace transport_test
