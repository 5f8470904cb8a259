// Source logins against Debian's icecast2 on loopback: PUT over TCP and TLS,
// SHOUTcast v1 on its shoutcast-mount, what its refusals become through
// diagnose and classify, and the probe's findings.

#include "handshake/handshake_support.hpp"

#include "icecast/classify.hpp"
#include "support/icecast_server.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace handshake_test;
using kb_test::IcecastServer;
using Kind = ConnectError::Kind;
namespace classify = icecast::classify;

// Writes `marker` repeatedly until `done` is set, so a listener that joins
// meanwhile sees it whole, whenever it gets to join.
void stream_until(transport::SourceConn& conn, const std::string& marker, const std::atomic<bool>& done) {
  // The flag is read before each write, so the loop ends at most one marker and one pause after
  // the listener is finished.
  while (!done.load()) {
    // A fatal assertion leaves only this function. If the server drops the source, the loop ends
    // here and the caller still gets to join its listener thread.
    ASSERT_TRUE(conn.write_all(marker));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // paces the fake source; nothing waits on it
  }
}

// Plays the source on the calling thread while a second thread listens, because both ends of the
// mount have to be active at once. The connection stays with the caller, so the mount is still
// occupied when this returns.
void expect_listener_receives(std::uint16_t port, const std::string& mount, transport::SourceConn& conn) {
  // The marker is 220 bytes, a prefix of 20 and 200 times 'z', and has to arrive unbroken to count
  // as heard.
  const std::string marker = "KESTRUN-AUDIO-BYTES-" + std::string(200, 'z');
  std::string heard;
  std::atomic<bool> done{false};
  std::thread listener([&] {
    // The string is written before the flag is set, and the main thread reads it only after the
    // join, so it needs no lock of its own.
    heard = listen_for(port, mount, marker, std::chrono::seconds(30));
    done.store(true);
  });
  stream_until(conn, marker, done);
  done.store(true);
  // The join has to come before the thread object goes out of scope, since destroying a joinable
  // std::thread ends the process.
  listener.join();
  EXPECT_NE(heard.find(marker), std::string::npos) << "listener read " << heard.size() << " bytes";
}

TEST(IcecastServerPeer, PutOverTcpIsAcceptedAndListenersGetTheBytes) {
  IcecastServer server;
  Transport t;
  auto opened = t->open_detailed(icecast_request(server.plain_port()), go_ahead);
  // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
  // result that holds a connection.
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << server.error_log();
  // Debian's 2.4.4 names itself on neither its 100 Continue nor its 200.
  EXPECT_EQ(opened->banner, std::nullopt);
  expect_listener_receives(server.plain_port(), "/live", opened->conn);
}

TEST(IcecastServerPeer, PutOverTlsIsAccepted) {
  IcecastServer server;
  // The server's own CA has to be handed over here, as this transport trusts nothing from the
  // machine's store.
  Transport t(&server.ca());
  auto request = icecast_request(server.tls_port());
  request.host = "localhost";
  request.tls = true;
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << server.error_log();
  EXPECT_TRUE(opened->conn.is_tls());
  // The source sends through the TLS port and the listener reads through the plain one: both ports
  // lead to the same mount.
  expect_listener_receives(server.plain_port(), "/live", opened->conn);

  // A refusal over TLS reads the same, up to the server closing without a
  // TLS close notification.
  request.password = "wrong";
  // The first connection still holds /live. Another mount makes sure that the refusal comes from
  // the password and not from a busy mount.
  request.mount = "/other";
  auto refused = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().server, "Icecast 2.4.4");
}

TEST(IcecastServerPeer, WrongPasswordGives401WithTheBanner) {
  IcecastServer server;
  Transport t;
  auto opened = t->open_detailed(icecast_request(server.plain_port(), "/live", "wrong"), go_ahead);
  ASSERT_FALSE(opened);
  const ConnectError& e = opened.error();
  EXPECT_EQ(e.kind, Kind::Http);
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.reason, "Authentication Required");
  EXPECT_EQ(e.server, "Icecast 2.4.4");
  // The verdict's text is put together from the status and the reason phrase, here 401 and
  // "Authentication Required".
  EXPECT_EQ(classify::diagnose(e, api::ServerKind::Icecast),
            (classify::Verdict{"wrong_password", api::SinkState::AuthFailed,
                               "wrong user name or password (HTTP 401 Authentication Required)"}));
}

TEST(IcecastServerPeer, BusyMountIsMountBusyForProfilesAndBackendOutputs) {
  IcecastServer server;
  Transport t;
  // This result has to stay in scope for the whole test: its open connection is what keeps /busy
  // taken when the second source asks for it.
  auto first = t->open_detailed(icecast_request(server.plain_port(), "/busy"), go_ahead);
  ASSERT_TRUE(first) << first.error().describe();
  auto second = t->open_detailed(icecast_request(server.plain_port(), "/busy"), go_ahead);
  ASSERT_FALSE(second);
  const ConnectError& e = second.error();
  EXPECT_EQ(e.status, 403);
  EXPECT_EQ(e.reason, "Forbidden");
  EXPECT_EQ(e.body, "Mountpoint in use");
  // diagnose is told which kind of server the profile names, classify below is not. Both have to
  // reach the same verdict from the same error.
  EXPECT_EQ(classify::diagnose(e, api::ServerKind::Icecast),
            (classify::Verdict{"mount_busy", api::SinkState::MountBusy,
                               "mount in use by another source (HTTP 403 Forbidden)"}));
  // The reason phrase says only "Forbidden": the body decides.
  EXPECT_EQ(classify::classify(e), (classify::Verdict{"mount_busy", api::SinkState::MountBusy,
                                                      "mount in use by another source (HTTP 403 Forbidden)"}));
}

TEST(IcecastServerPeer, SourceLimitIsServerFull) {
  IcecastServer::Options options;
  // With room for one source, two different mounts are enough to reach the limit, and neither of
  // them can be called busy.
  options.max_sources = 1;
  IcecastServer server(options);
  Transport t;
  auto first = t->open_detailed(icecast_request(server.plain_port(), "/one"), go_ahead);
  ASSERT_TRUE(first) << first.error().describe();
  auto second = t->open_detailed(icecast_request(server.plain_port(), "/two"), go_ahead);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().body, "too many sources connected");
  // Status and reason are the same 403 Forbidden as for a busy mount, so the body alone tells the
  // two cases apart.
  EXPECT_EQ(classify::diagnose(second.error(), api::ServerKind::Icecast),
            (classify::Verdict{"server_full", api::SinkState::Error,
                               "the server has no room for another source (HTTP 403 Forbidden)"}));
  // Without a server kind the same refusal is worded as one by the master, so only diagnose speaks
  // of "the server" here.
  EXPECT_EQ(classify::classify(second.error()).message,
            "the master refused: too many streams connected (HTTP 403 Forbidden)");
}

TEST(IcecastServerPeer, ShoutcastV1OnTheShoutcastMount) {
  IcecastServer server;
  Transport t;
  auto opened = t->open_detailed(shoutcast_request(api::ServerKind::Shoutcast1, server.shoutcast_port()), go_ahead);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << server.error_log();
  EXPECT_EQ(opened->banner, std::nullopt);
  // A SHOUTcast v1 source names no mount when it logs in, so the listener has to ask for the one
  // that the server assigns to it.
  expect_listener_receives(server.shoutcast_port(), IcecastServer::kShoutcastMount, opened->conn);
}

TEST(IcecastServerPeer, ShoutcastWrongPasswordIsAClosedConnection) {
  IcecastServer server;
  Transport t;
  auto opened =
      t->open_detailed(shoutcast_request(api::ServerKind::Shoutcast1, server.shoutcast_port(), "wrong"), go_ahead);
  ASSERT_FALSE(opened);
  // The server closes without a word, so the error cannot say that the password was wrong. It
  // stays a protocol error, compared here with its text.
  EXPECT_EQ(opened.error(), ConnectError::protocol("connection closed by the server before any reply"));
}

TEST(IcecastServerPeer, ProbeFindsTlsRequiredOnTheTlsPort) {
  IcecastServer server;
  Transport t;
  const auto request = icecast_request(server.tls_port());
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(opened);
  // The probe takes the request and the error of the failed attempt and returns the error to
  // report. A plain request to TLS port 8443, for example, ends as "port 8443 expects TLS".
  const ConnectError found = t->probe(request, opened.error());
  // How the plain attempt itself failed is not pinned down, only printed when the probe's finding
  // differs.
  EXPECT_EQ(found, ConnectError::tls_required("port " + std::to_string(server.tls_port()) + " expects TLS"))
      << "the attempt failed with " << opened.error().describe();
  EXPECT_EQ(classify::diagnose(found, api::ServerKind::Icecast),
            (classify::Verdict{"tls_required", api::SinkState::Error,
                               "the server expects TLS: port " + std::to_string(server.tls_port()) + " expects TLS"}));
}

TEST(IcecastServerPeer, TlsAgainstThePlainPortIsTlsNotOffered) {
  IcecastServer server;
  Transport t(&server.ca());
  auto request = icecast_request(server.plain_port());
  request.tls = true;
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(opened);
  // icecast2 takes the TLS hello for the start of an HTTP head and waits for
  // the rest, so the handshake times out; the probe then finds plain HTTP.
  const ConnectError found = t->probe(request, opened.error());
  EXPECT_EQ(found.kind, Kind::TlsNotOffered) << opened.error().describe() << " / " << found.describe();
  // The exact text is checked only after a timeout. Another failure of the handshake may lead to
  // the same kind with other words.
  if (opened.error().kind == Kind::Timeout) {
    EXPECT_EQ(found.text, "port " + std::to_string(server.plain_port()) + " answers without TLS");
  }
  const auto verdict = classify::diagnose(found, api::ServerKind::Icecast);
  EXPECT_EQ(verdict.code, "tls_not_offered");
  // Built from the text that was found, so this holds whichever way the handshake failed.
  EXPECT_EQ(verdict.message, "TLS chosen, but the server does not offer it: " + found.text);
}

TEST(IcecastServerPeer, ProbeFindsIcecastBehindAShoutcastProfile) {
  IcecastServer server;
  Transport t;
  // Nothing listens on plain_port() + 1, where a SHOUTcast source goes.
  const auto request = shoutcast_request(api::ServerKind::Shoutcast1, server.plain_port());
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::Refused);
  // The login went to the port after the profile's, but the probe finds Icecast on the profile's
  // own port, and that is the number in the text.
  const ConnectError found = t->probe(request, opened.error());
  const std::string text = "an Icecast server answers on port " + std::to_string(server.plain_port());
  EXPECT_EQ(found, ConnectError::shoutcast_http(text));
  EXPECT_EQ(classify::diagnose(found, api::ServerKind::Shoutcast1),
            (classify::Verdict{"wrong_server_kind", api::SinkState::Error, text}));
}

TEST(IcecastServerPeer, ProbeLeavesAClosedPortANetworkFailure) {
  Transport t;
  const std::uint16_t closed = kb_test::free_port();
  const auto request = icecast_request(closed);
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(opened);
  const ConnectError found = t->probe(request, opened.error());
  // With nothing answering, the probe has nothing better to report and hands back the original
  // error unchanged.
  EXPECT_EQ(found, opened.error());
  EXPECT_EQ(classify::diagnose(found, api::ServerKind::Icecast).code, "refused");
  EXPECT_EQ(classify::diagnose(found, api::ServerKind::Icecast).state, api::SinkState::Unreachable);
}

TEST(IcecastServerPeer, RestartsOnTheSamePorts) {
  IcecastServer server;
  // The port is noted before the stop, so that the attempts while the server is down and after its
  // restart go to the same address.
  const std::uint16_t port = server.plain_port();
  Transport t;
  server.stop();
  auto down = t->open_detailed(icecast_request(port), go_ahead);
  ASSERT_FALSE(down);
  // A refused connection shows that the old process has really let go of the port before the
  // server is started again.
  EXPECT_EQ(down.error().kind, Kind::Refused);
  server.start();
  EXPECT_EQ(server.plain_port(), port);
  auto up = t->open_detailed(icecast_request(port), go_ahead);
  EXPECT_TRUE(up) << up.error().describe();
}

}  // namespace
