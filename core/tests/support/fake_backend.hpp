#pragma once
// A fake radio backend for the client's tests: an HTTPS server on 127.0.0.1
// with a certificate of the throw-away CA (or plain HTTP, to sit behind a TLS
// front such as nghttpx), answering each endpoint with a scripted reply and
// recording every request it gets and every ALPN list a client hello offered.

#include "support/test_ca.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, as received

  // The value of the first header with this name (lower case); none if absent.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the reply head goes out
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the reply
  // When set: the head and the first half of the body go out, the rest this
  // much later.
  std::chrono::milliseconds body_stall{0};
};

class FakeBackend {
public:
  // HTTPS with a certificate of `ca` for 127.0.0.1, ::1 and localhost.
  explicit FakeBackend(TestCa& ca);
  // Plain HTTP.
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:{port}" (or http for the plain form), without a path.
  std::string url() const;

  // The reply to "/api/v3/broadcaster/{endpoint}" ("heartbeat/"); anything
  // unscripted gets 404 with an empty body.
  void script(const std::string& endpoint, ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // Each client hello's ALPN list, in order; an empty list for a hello that
  // offered none.
  std::vector<std::vector<std::string>> alpn_offers() const;

  struct Impl;

private:
  void start();

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace kb_test
