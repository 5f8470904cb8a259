#pragma once
// Why a source connection attempt failed, sorted into the kinds a stream
// output reacts to differently (wait and retry, give up, tell the user to
// change the profile).

#include "api/profile.hpp"
#include "api/status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::icecast::classify {

struct ConnectError {
  enum class Kind : std::uint8_t {
    Io,                // an I/O step failed for another reason
    Dns,               // the host name did not resolve, or to no address
    Refused,           // the TCP connection was refused
    Timeout,           // connecting, the handshake, a write or a read timed out
    Tls,               // TLS could not be set up, or its handshake failed
    TlsNotOffered,     // TLS chosen, but the server answered with something else
    TlsRequired,       // a plain connection met TLS records
    Http,              // an Icecast server answered outside 200..299
    ShoutcastRefused,  // a SHOUTcast server refused the password line
    ShoutcastHttp,     // the server speaks the other protocol family
    Protocol,          // any other protocol violation
    Stopped,           // the output was told to stop
  };

  Kind kind = Kind::Io;
  // A complete English message; every kind but Http and Stopped has one.
  std::string text;
  // Http only.
  std::uint16_t status = 0;
  std::string reason;
  std::string body;
  std::optional<std::string> server;

  static ConnectError io(std::string t) { return make(Kind::Io, std::move(t)); }
  static ConnectError dns(std::string t) { return make(Kind::Dns, std::move(t)); }
  static ConnectError refused(std::string t) { return make(Kind::Refused, std::move(t)); }
  static ConnectError timeout(std::string t) { return make(Kind::Timeout, std::move(t)); }
  static ConnectError tls(std::string t) { return make(Kind::Tls, std::move(t)); }
  static ConnectError tls_not_offered(std::string t) { return make(Kind::TlsNotOffered, std::move(t)); }
  static ConnectError tls_required(std::string t) { return make(Kind::TlsRequired, std::move(t)); }
  static ConnectError shoutcast_refused(std::string t) { return make(Kind::ShoutcastRefused, std::move(t)); }
  static ConnectError shoutcast_http(std::string t) { return make(Kind::ShoutcastHttp, std::move(t)); }
  static ConnectError protocol(std::string t) { return make(Kind::Protocol, std::move(t)); }
  static ConnectError stopped() { return make(Kind::Stopped, {}); }
  static ConnectError http(std::uint16_t status, std::string reason, std::string body,
                           std::optional<std::string> server) {
    ConnectError e = make(Kind::Http, {});
    e.status = status;
    e.reason = std::move(reason);
    e.body = std::move(body);
    e.server = std::move(server);
    return e;
  }

  static ConnectError make(Kind k, std::string t) {
    ConnectError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }

  // One line for logs: "{kind}: {text}", "HTTP {status} {reason}", "stopped".
  std::string describe() const;

  bool operator==(const ConnectError&) const = default;
};

// The kind's name as the code spells it ("TlsNotOffered").
std::string_view kind_name(ConnectError::Kind kind);

// What the user sees of a failure: a fixed code, the output's state and one
// English sentence.
struct Verdict {
  std::string code;
  api::SinkState state = api::SinkState::Error;
  std::string message;

  bool operator==(const Verdict&) const = default;
};

// For outputs the radio backend manages: its sentences speak of "the
// master", the backend's streaming server. A 403 is judged by its reason
// phrase and, when that says nothing known, by its body, where Icecast 2.4
// puts "Mountpoint in use" and "too many sources connected".
Verdict classify(const ConnectError& error);

// For the user's own server profiles, after `SourceTransport::probe` has had
// its say: tells a wrong password, a busy mount, a full server, a wrong
// server kind and a wrong TLS choice apart.
Verdict diagnose(const ConnectError& error, api::ServerKind kind);

}  // namespace kestrun_broadcaster_core::icecast::classify
