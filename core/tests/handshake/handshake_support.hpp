#pragma once
// Shared by the handshake tests: source requests, a transport that trusts a
// given CA (and nothing of the machine's own store), and a listener reading
// a mount's stream from a server.

#include "icecast/transport.hpp"

#include "support/test_ca.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace handshake_test {

namespace icecast = kestrun_broadcaster_core::icecast;
namespace transport = icecast::transport;
namespace tls = icecast::tls;
namespace api = kestrun_broadcaster_core::api;
using icecast::classify::ConnectError;

// An Icecast source request for 127.0.0.1:port as a server profile makes it.
transport::SourceRequest icecast_request(std::uint16_t port, std::string mount = "/live",
                                         std::string password = "hackme");
transport::SourceRequest shoutcast_request(api::ServerKind kind, std::uint16_t port, std::string password = "hackme");

// A transport whose TLS trusts `ca` (or only the built-in set).
class Transport {
public:
  explicit Transport(const kb_test::TestCa* ca = nullptr);
  const transport::SourceTransport& get() const { return *transport_; }
  const transport::SourceTransport* operator->() const { return transport_.get(); }

private:
  kb_test::TempDir empty_;
  kb_test::EnvOverride file_;
  kb_test::EnvOverride dir_;
  std::unique_ptr<transport::SourceTransport> transport_;
};

// A stop registration that lets every connection go ahead.
inline bool go_ahead(int) { return true; }

// Connects to 127.0.0.1:port as a listener of `mount` and reads what it
// streams until `wanted` has been seen or `limit` passes; everything read
// after the reply head.
std::string listen_for(std::uint16_t port, const std::string& mount, const std::string& wanted,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace handshake_test
