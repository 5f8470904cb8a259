// What a failed connection becomes for the user: the classification of
// backend-managed outputs and the diagnosis of server profiles.

#include "icecast/classify.hpp"

#include <gtest/gtest.h>

namespace {

namespace classify = kestrun_broadcaster_core::icecast::classify;
namespace api = kestrun_broadcaster_core::api;
using classify::ConnectError;
using classify::Verdict;
using S = api::SinkState;

ConnectError http(std::uint16_t status, std::string reason, std::string body = "",
                  std::optional<std::string> server = std::nullopt) {
  return ConnectError::http(status, std::move(reason), std::move(body), std::move(server));
}

TEST(Classify, Table) {
  struct Case {
    ConnectError error;
    Verdict verdict;
  };
  const Case cases[] = {
      {ConnectError::io("connect h:1: Network is unreachable"),
       {"unreachable", S::Unreachable, "connect h:1: Network is unreachable"}},
      {ConnectError::dns("resolve h: Name or service not known"),
       {"unreachable", S::Unreachable, "resolve h: Name or service not known"}},
      {ConnectError::refused("connect h:1: Connection refused"),
       {"unreachable", S::Unreachable, "connect h:1: Connection refused"}},
      {ConnectError::timeout("reading reply: timed out"), {"timeout", S::Unreachable, "reading reply: timed out"}},
      {ConnectError::tls("certificate verify failed"), {"tls", S::Error, "TLS: certificate verify failed"}},
      {ConnectError::tls_not_offered("wrong version number"), {"tls", S::Error, "TLS: wrong version number"}},
      {ConnectError::stopped(), {"stopped", S::Idle, "stopped"}},
      {ConnectError::tls_required("the server answered with TLS"),
       {"protocol", S::Error, "the server answered with TLS"}},
      {ConnectError::shoutcast_refused("nope"), {"protocol", S::Error, "nope"}},
      {ConnectError::shoutcast_http("Shoutcast-style reply: ICY 401"),
       {"protocol", S::Error, "Shoutcast-style reply: ICY 401"}},
      {ConnectError::protocol("reply head too large"), {"protocol", S::Error, "reply head too large"}},
      {http(401, "Unauthorized"),
       {"auth_failed", S::AuthFailed,
        "wrong source credentials, or this mount is not configured on the master (HTTP 401 Unauthorized)"}},
      {http(403, "Mountpoint in use"),
       {"mount_busy", S::MountBusy, "mount in use by another source (HTTP 403 Mountpoint in use)"}},
      // Icecast 2.4 says why in the body only.
      {http(403, "Forbidden", "Mountpoint in use"),
       {"mount_busy", S::MountBusy, "mount in use by another source (HTTP 403 Forbidden)"}},
      {http(403, "Forbidden", "too many sources connected"),
       {"forbidden", S::Error, "the master refused: too many streams connected (HTTP 403 Forbidden)"}},
      {http(403, "Too many streams"),
       {"forbidden", S::Error, "the master refused: too many streams connected (HTTP 403 Too many streams)"}},
      {http(403, "Content-type not supported", ""),
       {"forbidden", S::Error, "refused by the master (HTTP 403 Content-type not supported)"}},
      {http(403, "Forbidden", "No content type given"),
       {"forbidden", S::Error, "the master refused the content type (HTTP 403 Forbidden)"}},
      // The reason phrase is asked first.
      {http(403, "Too many", "Mountpoint in use"),
       {"forbidden", S::Error, "the master refused: too many streams connected (HTTP 403 Too many)"}},
      {http(403, "Forbidden"), {"forbidden", S::Error, "refused by the master (HTTP 403 Forbidden)"}},
      {http(404, "Not Found", "  "), {"not_found", S::Error, "HTTP 404: Not Found"}},
      {http(404, "Not Found", "No such mount"), {"not_found", S::Error, "HTTP 404: No such mount"}},
      {http(500, "Internal Server Error", "boom\x01"), {"http_error", S::Error, "HTTP 500: boom"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify::classify(c.error), c.verdict) << c.error.describe();
}

TEST(Classify, ReasonAndBodyAreCutInMessages) {
  const auto v = classify::classify(http(403, "Forbidden " + std::string(100, 'x')));
  EXPECT_EQ(v.message, "refused by the master (HTTP 403 Forbidden " + std::string(70, 'x') + ")");
  const auto body = classify::classify(http(500, "x", std::string(200, 'b')));
  EXPECT_EQ(body.message, "HTTP 500: " + std::string(120, 'b'));
}

TEST(Diagnose, Table) {
  struct Case {
    ConnectError error;
    api::ServerKind kind;
    Verdict verdict;
  };
  const auto ice = api::ServerKind::Icecast;
  const auto sc1 = api::ServerKind::Shoutcast1;
  const Case cases[] = {
      {ConnectError::dns("resolve h: no address"), ice, {"dns", S::Unreachable, "resolve h: no address"}},
      {ConnectError::refused("connect h:1: Connection refused"), ice,
       {"refused", S::Unreachable, "connect h:1: Connection refused"}},
      {ConnectError::tls_not_offered("port 8000 answers without TLS"), ice,
       {"tls_not_offered", S::Error, "TLS chosen, but the server does not offer it: port 8000 answers without TLS"}},
      {ConnectError::tls_required("port 8443 expects TLS"), ice,
       {"tls_required", S::Error, "the server expects TLS: port 8443 expects TLS"}},
      {ConnectError::shoutcast_http("an Icecast server answers on port 8000"), sc1,
       {"wrong_server_kind", S::Error, "an Icecast server answers on port 8000"}},
      {ConnectError::timeout("reading reply: timed out"), ice, {"timeout", S::Unreachable, "reading reply: timed out"}},
      {ConnectError::io("x: y"), ice, {"unreachable", S::Unreachable, "x: y"}},
      {ConnectError::tls("handshake failure"), ice, {"tls", S::Error, "TLS: handshake failure"}},
      {ConnectError::protocol("reply head too large"), ice, {"protocol", S::Error, "reply head too large"}},
      {ConnectError::stopped(), ice, {"stopped", S::Idle, "stopped"}},
      // SHOUTcast refusal lines.
      {ConnectError::shoutcast_refused("Invalid Password"), sc1,
       {"wrong_password", S::AuthFailed, "the server refused: Invalid Password"}},
      {ConnectError::shoutcast_refused("Access denied"), sc1,
       {"wrong_password", S::AuthFailed, "the server refused: Access denied"}},
      {ConnectError::shoutcast_refused("Server full"), sc1,
       {"server_full", S::Error, "the server refused: Server full"}},
      {ConnectError::shoutcast_refused("Stream ID already in use"), sc1,
       {"mount_busy", S::MountBusy, "the server refused: Stream ID already in use"}},
      {ConnectError::shoutcast_refused("go away"), sc1, {"forbidden", S::Error, "the server refused: go away"}},
      // HTTP replies.
      {http(401, "Unauthorized", "", std::string("SHOUTcast Distributed Network Audio Server")), ice,
       {"wrong_server_kind", S::Error, "a Shoutcast server answered (HTTP 401 Unauthorized)"}},
      {http(403, "Forbidden", "Mountpoint in use"), ice,
       {"mount_busy", S::MountBusy, "mount in use by another source (HTTP 403 Forbidden)"}},
      {http(409, "Conflict", "Mount /live already has an active source"), ice,
       {"mount_busy", S::MountBusy, "mount in use by another source (HTTP 409 Conflict)"}},
      {http(403, "Forbidden", "too many sources connected"), ice,
       {"server_full", S::Error, "the server has no room for another source (HTTP 403 Forbidden)"}},
      {http(403, "Forbidden", "Maximum number of mounts reached"), ice,
       {"server_full", S::Error, "the server has no room for another source (HTTP 403 Forbidden)"}},
      {http(401, "Authentication Required", "", std::string("Icecast 2.4.0-kh22")), ice,
       {"auth_failed", S::AuthFailed,
        "wrong password, or this mount is not configured (HTTP 401 Authentication Required)"}},
      {http(401, "Authentication Required", "", std::string("Icecast 2.4.4")), ice,
       {"wrong_password", S::AuthFailed, "wrong user name or password (HTTP 401 Authentication Required)"}},
      {http(403, "Forbidden", "source limit reached"), ice,
       {"server_full", S::Error, "the server has no room for another source (HTTP 403 Forbidden)"}},
      {http(403, "Forbidden", "invalid mount name"), ice,
       {"mount_invalid", S::Error, "the server refuses this mount (HTTP 403 Forbidden)"}},
      {http(403, "Forbidden"), ice, {"forbidden", S::Error, "refused by the server (HTTP 403 Forbidden)"}},
      {http(404, "Not Found"), ice, {"mount_invalid", S::Error, "the server does not know this mount (HTTP 404 Not Found)"}},
      {http(409, "Conflict"), ice, {"mount_busy", S::MountBusy, "mount in use by another source (HTTP 409 Conflict)"}},
      {http(500, "Internal Server Error"), ice, {"http_error", S::Error, "HTTP 500 Internal Server Error"}},
      // A SHOUTcast banner only tells against an Icecast profile.
      {http(401, "Unauthorized", "", std::string("SHOUTcast Server")), sc1,
       {"wrong_password", S::AuthFailed, "wrong user name or password (HTTP 401 Unauthorized)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify::diagnose(c.error, c.kind), c.verdict) << c.error.describe();
}

TEST(Diagnose, MountpointInUseReasonForAProfile) {
  EXPECT_EQ(classify::diagnose(http(403, "Mountpoint in use"), api::ServerKind::Icecast),
            (Verdict{"mount_busy", S::MountBusy, "mount in use by another source (HTTP 403 Mountpoint in use)"}));
}

}  // namespace
