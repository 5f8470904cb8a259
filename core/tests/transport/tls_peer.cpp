#include "transport/tls_peer.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/tls1.h>

#include <stdexcept>

namespace transport_test {

TlsServerContext::TlsServerContext(const kb_test::IssuedCert& cert, int max_version) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  if (max_version != 0) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_security_level(ctx_, 0);
  }
  if (SSL_CTX_use_certificate_file(ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("server certificate not usable");
  }
  // No session tickets: nothing is written after the handshake unless a
  // test writes it.
  SSL_CTX_set_num_tickets(ctx_, 0);
  SSL_CTX_set_client_hello_cb(ctx_, &TlsServerContext::on_hello, this);
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

std::optional<HelloSeen> TlsServerContext::last_hello() const {
  std::lock_guard lock(mutex_);
  return last_;
}

int TlsServerContext::on_hello(SSL* ssl, int*, void* arg) {
  auto* self = static_cast<TlsServerContext*>(arg);
  HelloSeen seen;
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) == 1) {
    seen.alpn_offered = true;
    // A two-byte list length, then length-prefixed names.
    for (std::size_t i = 2; i < len;) {
      const std::size_t n = data[i];
      if (i + 1 + n > len) break;
      seen.alpn.emplace_back(reinterpret_cast<const char*>(data + i + 1), n);
      i += 1 + n;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1) {
    seen.sni_offered = true;
    // list length (2), name type (1), name length (2), name.
    if (len > 5) seen.sni.assign(reinterpret_cast<const char*>(data + 5), len - 5);
  }
  std::lock_guard lock(self->mutex_);
  self->last_ = std::move(seen);
  return SSL_CLIENT_HELLO_SUCCESS;
}

SSL* accept_tls(const TlsServerContext& server, int fd) {
  SSL* ssl = SSL_new(server.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

int handshake_in_memory(SSL* client, const TlsServerContext& server) {
  SSL* srv = SSL_new(server.get());
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(srv, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(srv);
  int rc = -1;
  for (int round = 0; round < 50; ++round) {
    rc = SSL_do_handshake(client);
    const int client_err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(client, rc);
    const int src = SSL_do_handshake(srv);
    const int server_err = src == 1 ? SSL_ERROR_NONE : SSL_get_error(srv, src);
    if (rc == 1 && src == 1) break;
    if (client_err != SSL_ERROR_WANT_READ && client_err != SSL_ERROR_WANT_WRITE && client_err != SSL_ERROR_NONE) break;
    if (server_err != SSL_ERROR_WANT_READ && server_err != SSL_ERROR_WANT_WRITE && server_err != SSL_ERROR_NONE) {
      // Let the client read the server's alert.
      rc = SSL_do_handshake(client);
      break;
    }
  }
  SSL_free(srv);
  return rc;
}

}  // namespace transport_test
