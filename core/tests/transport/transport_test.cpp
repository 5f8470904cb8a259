// The source transport against loopback peers: resolving, refusal and
// connect time-outs, TLS failures sorted into their kinds, the peer's name
// and address checks, socket options, stopping a blocked write from another
// thread, a peer's reset, and requests refused for control characters.

#include "icecast/transport.hpp"
#include "icecast/transport_testing.hpp"

#include "support/loopback.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"
#include "transport/tls_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace icecast = kestrun_broadcaster_core::icecast;
namespace tls = icecast::tls;
namespace transport = icecast::transport;
using icecast::classify::ConnectError;
using Kind = ConnectError::Kind;
using kb_test::ScriptedServer;
using kb_test::TestCa;

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

transport::SourceRequest request_for(std::string host, bool use_tls = false) {
  transport::SourceRequest r;
  r.host = std::move(host);
  r.mount = "/live";
  r.username = "source";
  r.password = "hackme";
  r.tls = use_tls;
  return r;
}

// Takes a dotted-quad literal, never a host name. The storage starts zeroed, and the port is given
// in host order and stored in network order.
sockaddr_storage ipv4(const char* ip, std::uint16_t port) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &in->sin_addr);
  return s;
}

// A context trusting only `ca` (none: trusting nothing but the built-in set),
// whatever the machine's own store holds.
struct Trust {
  // Member order matters here: the two overrides point into `empty`, and both must be in force
  // before `context` is built. Members are initialised in the order they are declared and
  // destroyed in reverse, so the context goes first and the directory last.
  kb_test::TempDir empty;
  kb_test::EnvOverride file{"SSL_CERT_FILE", (empty / "none.pem").string()};
  kb_test::EnvOverride dir{"SSL_CERT_DIR", (empty / "none").string()};
  tls::TlsContext context;

  explicit Trust(const TestCa* ca) : context(make(ca)) {}
  // A constructor has no result to return, so a failed create becomes an exception carrying its
  // text, which gtest reports as a failure of the running test. A null `ca` is passed on as
  // nullopt, meaning no extra certificate file.
  static tls::TlsContext make(const TestCa* ca) {
    auto c = tls::TlsContext::create(ca ? std::optional(ca->cert_file()) : std::nullopt);
    if (!c) throw std::runtime_error(c.error());
    return std::move(c).value();
  }
};

// A TLS peer: completes the handshake and holds the connection until the
// client goes.
struct TlsPeer {
  // Declared before `server` because the server's handler uses it: it exists before the handler
  // can run, and `server` is destroyed first. The handler captures `this`, so a TlsPeer has to
  // stay at the address where it was built.
  transport_test::TlsServerContext context;
  ScriptedServer server;
  explicit TlsPeer(const kb_test::IssuedCert& cert)
      : context(cert), server([this](int fd, int) {
          // A null result means the handshake did not complete, as when the client turns the
          // certificate down; the tests that expect a refusal end here, and there is nothing to
          // hold open.
          SSL* ssl = transport_test::accept_tls(context, fd);
          if (ssl == nullptr) return;
          // Reads the raw descriptor, not the SSL object: the content does not matter, only that
          // the client has gone. The 20 s limit keeps a stuck client from holding the handler for
          // good.
          kb_test::read_to_end(fd, std::chrono::seconds(20));
          SSL_free(ssl);
        }) {}
};

TEST(SourceTransport, RefusedPortGivesRefusedWithContext) {
  const std::uint16_t port = kb_test::free_port();
  auto r = transport::connect_tcp("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectError::refused("connect " + loopback(port) + ": Connection refused"));
}

TEST(SourceTransport, NameTheResolverRejectsGivesDns) {
  // A label over 63 characters: the resolver library refuses it without
  // asking any name server.
  // Built in place: g++ 12 at -O2 takes the copy of a temporary sum for an
  // overflow of the short string.
  std::string host(64, 'a');
  host += ".invalid";
  auto r = transport::connect_tcp(host, 8000, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Dns);
  EXPECT_EQ(r.error().text, "resolve " + host + ": Name or service not known");
}

TEST(SourceTransport, ResolverFailureAndEmptyAnswer) {
  {
    transport::ScopedResolverForTesting fake(
        [](std::string_view, std::uint16_t) -> kestrun_broadcaster_core::util::Result<std::vector<sockaddr_storage>,
                                                                                       std::string> {
          return kestrun_broadcaster_core::util::err(std::string("Temporary failure in name resolution"));
        });
    // The fake answers in place of the system resolver, so no name server is asked. Its error text
    // comes back behind "resolve radio.example: ", the name the caller gave.
    auto r = transport::connect_tcp("radio.example", 8000, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ConnectError::dns("resolve radio.example: Temporary failure in name resolution"));
  }
  transport::ScopedResolverForTesting fake(
      [](std::string_view, std::uint16_t) -> kestrun_broadcaster_core::util::Result<std::vector<sockaddr_storage>,
                                                                                     std::string> {
        // A lookup that succeeds with no addresses leaves nothing to connect to. It must come out
        // as a DNS error with its own text, not as a success or a connect failure.
        return std::vector<sockaddr_storage>{};
      });
  auto r = transport::connect_tcp("radio.example", 8000, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectError::dns("resolve radio.example: no address"));
}

TEST(SourceTransport, LaterAddressIsTriedWhenTheFirstFails) {
  kb_test::LoopbackListener listener;
  const std::uint16_t closed = kb_test::free_port();
  const std::uint16_t open = listener.port();
  transport::ScopedResolverForTesting fake(
      [&](std::string_view, std::uint16_t) -> kestrun_broadcaster_core::util::Result<std::vector<sockaddr_storage>,
                                                                                      std::string> {
        // The fake ignores the port it is asked for and its addresses carry their own. So the call
        // below, for port 9, goes first to `closed`, is refused, then reaches `open`; 9 itself
        // shows up only in error texts.
        return std::vector<sockaddr_storage>{ipv4("127.0.0.1", closed), ipv4("127.0.0.1", open)};
      });
  auto r = transport::connect_tcp("two.example", 9, std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().describe();
  // Accepting on the listener shows that the connection really went to the second address.
  const int peer = listener.accept(std::chrono::seconds(5));
  EXPECT_GE(peer, 0);
  if (peer >= 0) ::close(peer);

  // When every address fails, the last failure is reported under the name asked for.
  transport::ScopedResolverForTesting both_closed(
      [&](std::string_view, std::uint16_t) -> kestrun_broadcaster_core::util::Result<std::vector<sockaddr_storage>,
                                                                                      std::string> {
        // This fake is installed while the first is still in scope, and the newer one has to
        // answer: with the first, the connect below would succeed through `open`.
        return std::vector<sockaddr_storage>{ipv4("127.0.0.1", closed), ipv4("127.0.0.1", closed)};
      });
  auto failed = transport::connect_tcp("two.example", 9, std::chrono::seconds(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ConnectError::refused("connect two.example:9: Connection refused"));
}

TEST(SourceTransport, FullListenQueueTimesOutTheConnect) {
  kb_test::LoopbackListener listener(0);
  // Fill the queue that is never accepted from: connections that complete
  // take its room, until one hangs.
  std::vector<kestrun_broadcaster_core::util::UniqueFd> fillers;
  // Eight is only an upper bound. The first attempt to fail ends the loop, having used up its one
  // second, and shows that the queue is full.
  for (int i = 0; i < 8; ++i) {
    auto f = transport::connect_tcp("127.0.0.1", listener.port(), std::chrono::seconds(1));
    if (!f) break;
    // Holds the client ends open until the test is over, so the queue stays as full as the loop
    // left it.
    fillers.push_back(std::move(f).value());
  }
  // On Linux a full accept queue leaves a new connection attempt unanswered instead of refusing
  // it, so the caller's own one-second limit has to end this one, with the time-out kind and not
  // the refused one.
  auto r = transport::connect_tcp("127.0.0.1", listener.port(), std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectError::timeout("connect " + loopback(listener.port()) + ": timed out"));
}

TEST(SourceTransport, PlainConnectionSetsItsSocketOptions) {
  kb_test::LoopbackListener listener;
  auto request = request_for("127.0.0.1");
  // 128 kbit/s is 16,000 bytes a second, and one and a half seconds of that is 24,000 bytes, the
  // send buffer size checked at the end.
  request.burst = transport::burst_bytes(128);
  Trust trust(nullptr);
  transport::SourceTransport t(trust.context);
  auto conn = t.connect(request, listener.port());
  ASSERT_TRUE(conn) << conn.error().describe();
  EXPECT_FALSE(conn->is_tls());

  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(conn->socket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  // Receiving may wait 10 s but sending only 5 s. The handshake time-out test below depends on the
  // first value, the blocked-write test on staying clear of the second.
  EXPECT_EQ(tv.tv_sec, 10);
  ::getsockopt(conn->socket(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 5);
  int value = 0;
  // getsockopt writes the returned size back into `len`, which still holds that of a timeval, so
  // it is set again before an int is read.
  len = sizeof value;
  ::getsockopt(conn->socket(), IPPROTO_TCP, TCP_NODELAY, &value, &len);
  EXPECT_NE(value, 0);
  ::getsockopt(conn->socket(), SOL_SOCKET, SO_SNDBUF, &value, &len);
  EXPECT_EQ(value, 24000);  // 1.5 s at 128 kbit/s in effect, not twice that
}

// The size in effect is what is read back; Linux gives twice what it is asked for.
TEST(SourceTransport, TheSendBufferInEffectIsOneAndAHalfSecondsOfAudio) {
  kb_test::LoopbackListener listener;
  Trust trust(nullptr);
  transport::SourceTransport t(trust.context);
  // The lowest rate lands on the floor and the others above it: the requests ask for 8192, 24,000
  // and 60,000 bytes, and the kernel has to report exactly those figures.
  for (const std::uint32_t kbps : {32u, 128u, 320u}) {
    auto request = request_for("127.0.0.1");
    request.burst = transport::burst_bytes(kbps);
    auto conn = t.connect(request, listener.port());
    ASSERT_TRUE(conn) << conn.error().describe();
    int value = 0;
    socklen_t len = sizeof value;
    ::getsockopt(conn->socket(), SOL_SOCKET, SO_SNDBUF, &value, &len);
    EXPECT_EQ(static_cast<std::uint64_t>(value), request.burst) << kbps;
  }
}

TEST(SourceTransport, BurstIsOneAndAHalfSecondsWithAFloor) {
  // 32 kbit/s is 4000 bytes a second, so one and a half seconds would be 6000 bytes; the floor
  // lifts that to 8192. At 320 kbit/s the sum is 40,000 times 1.5, or 60,000, and the floor plays
  // no part.
  EXPECT_EQ(transport::burst_bytes(32), 8192u);
  EXPECT_EQ(transport::burst_bytes(128), 24000u);
  EXPECT_EQ(transport::burst_bytes(320), 60000u);
  // A rate of zero gets the floor as well, so the burst is never zero for it.
  EXPECT_EQ(transport::burst_bytes(0), 8192u);
}

TEST(SourceTransport, TlsAgainstAPlainHttpServerIsTlsNotOffered) {
  ScriptedServer server([](int fd, int) {
    // 0x16 is the first byte of a TLS handshake record. Waiting for it makes sure the client has
    // begun its handshake before the plain-text answer goes out.
    kb_test::read_until(fd, "\x16", std::chrono::seconds(5));
    // The client expects a TLS record header here and gets the letters of "HTTP" instead, so
    // OpenSSL finds no valid version in it. That reason alone is sorted as "TLS not offered" and
    // not as a plain TLS failure.
    kb_test::send_all(fd, "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html>no</html>");
  });
  Trust trust(nullptr);
  transport::SourceTransport t(trust.context);
  auto conn = t.connect(request_for("127.0.0.1", true), server.port());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, Kind::TlsNotOffered) << conn.error().describe();
  EXPECT_EQ(conn.error().text, "wrong version number");
}

TEST(SourceTransport, UntrustedCertificateIsTls) {
  TestCa ca;
  // The certificate covers both the name and the address, so a name mismatch cannot be what fails.
  // Only the unknown issuer is left as the cause.
  TlsPeer peer(ca.issue({"localhost", "127.0.0.1"}));
  Trust trust(nullptr);
  transport::SourceTransport t(trust.context);
  auto conn = t.connect(request_for("localhost", true), peer.server.port());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), ConnectError::tls("certificate verify failed: unable to get local issuer certificate"));
}

TEST(SourceTransport, PeerIsCheckedByNameOrAddress) {
  TestCa ca;
  Trust trust(&ca);
  transport::SourceTransport t(trust.context);
  // One certificate and one host to connect to, with the expected outcome. `sni` says whether the
  // client must send the host as its server name: it does for names but not for IP addresses,
  // which the SNI extension does not allow.
  struct Case {
    std::vector<std::string> cert_names;
    std::string host;
    std::string error;  // empty: the handshake succeeds
    bool sni;
  };
  const Case cases[] = {
      {{"localhost"}, "localhost", "", true},
      {{"127.0.0.1"}, "127.0.0.1", "", false},
      {{"other.example"}, "localhost", "certificate verify failed: hostname mismatch", true},
      // A name that happens to read like the address does not stand for it.
      {{"localhost"}, "127.0.0.1", "certificate verify failed: IP address mismatch", false},
      {{"127.0.0.2"}, "127.0.0.1", "certificate verify failed: IP address mismatch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " against a certificate for " + c.cert_names.front());
    // A new peer for each case, so the last hello it has recorded belongs to this case. The
    // transport and its context are shared, which also shows that a failed check does not spoil
    // later connections.
    TlsPeer peer(ca.issue(c.cert_names));
    auto conn = t.connect(request_for(c.host, true), peer.server.port());
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().describe();
      EXPECT_TRUE(conn->is_tls());
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error(), ConnectError::tls(c.error));
    }
    // Checked after refusals too: the server name travels in the client's first message, before
    // any certificate comes back, so the peer has seen it even when the client then rejects the
    // certificate.
    ASSERT_TRUE(peer.context.last_hello());
    EXPECT_EQ(peer.context.last_hello()->sni_offered, c.sni);
    if (c.sni) {
      EXPECT_EQ(peer.context.last_hello()->sni, c.host);
    }
  }
}

TEST(SourceTransport, InvalidServerNameIsRefusedBeforeTheHandshake) {
  kb_test::LoopbackListener listener;
  Trust trust(nullptr);
  transport::SourceTransport t(trust.context);
  // A name with a space would not get past a real lookup, so the fake supplies a working address
  // and the connect reaches the step where the server name is set. The listener never answers, so
  // a handshake begun anyway would end in a time-out instead of this error.
  transport::ScopedResolverForTesting fake(
      [&](std::string_view, std::uint16_t) -> kestrun_broadcaster_core::util::Result<std::vector<sockaddr_storage>,
                                                                                      std::string> {
        return std::vector<sockaddr_storage>{ipv4("127.0.0.1", listener.port())};
      });
  auto conn = t.connect(request_for("bad name.example", true), listener.port());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), ConnectError::tls("invalid server name bad name.example: invalid character in name"));
}

TEST(SourceTransport, SourceConnectionsOfferNoAlpn) {
  TestCa ca;
  TlsPeer peer(ca.issue({"localhost"}));
  Trust trust(&ca);
  transport::SourceTransport t(trust.context);
  auto conn = t.connect(request_for("localhost", true), peer.server.port());
  ASSERT_TRUE(conn) << conn.error().describe();
  ASSERT_TRUE(peer.context.last_hello());
  // Looks at the flag and the list both: an extension sent with nothing in it would leave the list
  // empty yet still count as offered.
  EXPECT_FALSE(peer.context.last_hello()->alpn_offered);
  EXPECT_TRUE(peer.context.last_hello()->alpn.empty());
}

TEST(SourceTransport, SilentPeerTimesOutTheTlsHandshake) {
  // The peer reads for up to 30 s, well past the client's 10 s read time-out, and sends nothing
  // back. So it is not the peer closing that ends the handshake.
  ScriptedServer server([](int fd, int) { kb_test::read_to_end(fd, std::chrono::seconds(30)); });
  Trust trust(nullptr);
  transport::SourceTransport t(trust.context);
  const auto start = std::chrono::steady_clock::now();
  auto conn = t.connect(request_for("127.0.0.1", true), server.port());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), ConnectError::timeout("TLS handshake: timed out"));
  // The read time-out is what ended it, not anything sooner.
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
}

// A peer that accepts and never reads, so the client's writes fill the
// buffers and block.
struct StalledPeer {
  // Empty for a plain peer, which then skips the handshake. It stands before `server` because the
  // handler reads it.
  std::optional<transport_test::TlsServerContext> context;
  ScriptedServer server;
  explicit StalledPeer(const kb_test::IssuedCert* cert)
      : context(cert ? std::optional<transport_test::TlsServerContext>(std::in_place, *cert) : std::nullopt),
        server([this](int fd, int) {
          // A small receive buffer fills after little data, so the client's writes block sooner.
          int small = 4096;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          SSL* ssl = context ? transport_test::accept_tls(*context, fd) : nullptr;
          // Wait for the client to go away without reading what it sends.
          pollfd p{fd, POLLRDHUP, 0};
          ::poll(&p, 1, 20000);
          // Freed only after the wait, so the TLS session lasts as long as the client is being
          // tested.
          if (ssl != nullptr) SSL_free(ssl);
        }) {}
};

// Writes until the connection stalls, has a second thread shut the socket down, and checks the
// error that write_all then returns. The same steps serve plain and TLS connections, since both
// end up waiting on the same kind of socket.
void expect_stop_ends_blocked_write(bool use_tls) {
  TestCa ca;
  const auto cert = ca.issue({"localhost"});
  StalledPeer peer(use_tls ? &cert : nullptr);
  Trust trust(&ca);
  transport::SourceTransport t(trust.context);
  auto request = request_for("localhost", use_tls);
  // A small send buffer on the client's side, matching the small receive buffer of the peer, keeps
  // the amount written before the stall low.
  request.burst = 8192;
  auto conn = t.connect(request, peer.server.port());
  ASSERT_TRUE(conn) << conn.error().describe();
  // The output's stop registration holds a duplicate of the socket.
  const int dup = ::dup(conn->socket());
  // The stop comes once the writes block: the socket takes no more (it is
  // not writable), so the write under way waits in the kernel.
  std::thread stopper([&] {
    // The outcome of this wait is not looked at, so the shutdown follows even if the socket stays
    // writable for 30 s. It acts on the connection and not just on the duplicate descriptor, which
    // is why it reaches the write in the other thread.
    kb_test::eventually(
        [&] {
          pollfd p{dup, POLLOUT, 0};
          // With a time-out of zero poll only takes a look. Zero descriptors ready means there is
          // no room to write and no error or hang-up either.
          return ::poll(&p, 1, 0) == 0;
        },
        std::chrono::seconds(30));
    ::shutdown(dup, SHUT_RDWR);
  });
  const std::string chunk(64 * 1024, 'x');
  // Starts out as a success, so the loop below is entered; the first failed write then ends it.
  kestrun_broadcaster_core::util::Result<void, transport::IoError> r;
  // The count only bounds the loop: 10,000 chunks of 64 KiB come to 625 MiB, far beyond what the
  // two small buffers hold.
  for (int i = 0; i < 10000 && r; ++i) r = conn->write_all(chunk);
  // Joined before the assertion that may return from here, because destroying a thread that is
  // still joinable ends the process. It also has to finish with `dup` before that is closed.
  stopper.join();
  ::close(dup);
  ASSERT_FALSE(r) << "writes never blocked";
  // The shutdown ended it (a broken pipe, or a reset where the peer had sent
  // data that was never read, as TLS session tickets are), not the 5 s write
  // time-out.
  EXPECT_TRUE(r.error().code == EPIPE || r.error().code == ECONNRESET) << r.error().text;
}

TEST(SourceTransport, StopFromAnotherThreadEndsABlockedPlainWrite) { expect_stop_ends_blocked_write(false); }
TEST(SourceTransport, StopFromAnotherThreadEndsABlockedTlsWrite) { expect_stop_ends_blocked_write(true); }

// Lets the peer drop the connection, then writes to it and checks that the failure comes back as a
// value. The old SIGPIPE action is saved first and put back as the last step.
void expect_reset_is_an_error_value(bool use_tls) {
  // Default action for SIGPIPE: a write that raised it would end this process.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);

  TestCa ca;
  const auto cert = ca.issue({"localhost"});
  transport_test::TlsServerContext context(cert);
  ScriptedServer server([&](int fd, int) {
    SSL* ssl = use_tls ? transport_test::accept_tls(context, fd) : nullptr;
    kb_test::read_until(fd, "", std::chrono::milliseconds(200));
    kb_test::reset_on_close(fd);
    if (ssl != nullptr) SSL_free(ssl);
  });
  Trust trust(&ca);
  transport::SourceTransport t(trust.context);
  auto conn = t.connect(request_for("localhost", use_tls), server.port());
  ASSERT_TRUE(conn) << conn.error().describe();
  // Waits until the peer's handler has run to its end, so the writes below meet a connection the
  // peer is done with.
  ASSERT_TRUE(kb_test::eventually([&] { return server.finished() == 1; }));
  const std::string chunk(16 * 1024, 'x');
  kestrun_broadcaster_core::util::Result<void, transport::IoError> r;
  // One write may still be taken into the kernel's buffer before the reset is noticed, so several
  // are allowed: at most 100 of 16 KiB each.
  for (int i = 0; i < 100 && r; ++i) r = conn->write_all(chunk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().code == ECONNRESET || r.error().code == EPIPE) << r.error().text;
  // The reset is reported once; writes after it meet a broken pipe, which
  // is where a signal would come.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(conn->write_all(chunk));
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(SourceTransport, PeerResetMidWriteIsAnErrorValue) { expect_reset_is_an_error_value(false); }
TEST(SourceTransport, PeerResetMidTlsWriteIsAnErrorValue) { expect_reset_is_an_error_value(true); }

TEST(SourceTransport, ControlCharactersAreRefusedBeforeConnecting) {
  ScriptedServer server([](int fd, int) { kb_test::read_to_end(fd, std::chrono::seconds(1)); });
  Trust trust(nullptr);
  transport::SourceTransport t(trust.context);
  // The last entry is the UTF-8 form of U+0085, a control character made of two bytes that are
  // both above 0x7f. A check for single bytes below 0x20 would let it through, and DEL too.
  const char* bad[] = {"\r\n", "\n", "\r", "\t", "\x01", "\x7f", "\xc2\x85"};
  // The text is not just a label: the expected error is built from it, so it must match the name
  // the transport uses for that field.
  const std::pair<const char*, std::string transport::SourceRequest::*> fields[] = {
      {"host", &transport::SourceRequest::host},
      {"mount", &transport::SourceRequest::mount},
      {"username", &transport::SourceRequest::username},
      {"password", &transport::SourceRequest::password}};
  for (const auto& [name, member] : fields) {
    for (const char* c : bad) {
      SCOPED_TRACE(std::string(name) + " with byte " + std::to_string(static_cast<unsigned char>(c[0])));
      auto request = request_for("127.0.0.1");
      request.*member += c;
      request.*member += "Injected: 1";
      auto conn = t.connect(request, server.port());
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error(), ConnectError::protocol(std::string(name) + " contains a control character"));
    }
  }
  // Other text passes, UTF-8 included.
  auto fine = request_for("127.0.0.1");
  // A space, "#" and "=" are ordinary here, and the accented letters take bytes above 0x7f, so the
  // check cannot simply refuse those bytes.
  fine.password = "pàss wörd#=";
  EXPECT_TRUE(t.connect(fine, server.port()));
  // The same server stood behind the 28 refused requests, four fields times seven characters. A
  // count of one, from the request just made, shows that none of them opened a connection.
  ASSERT_TRUE(kb_test::eventually([&] { return server.connections() == 1; }));
  EXPECT_EQ(server.connections(), 1);
}

TEST(SourceTransport, IoErrorMapping) {
  using transport::IoError;
  EXPECT_EQ(transport::io_to_connect_error(IoError::os(ECONNREFUSED), "connect h:1"),
            ConnectError::refused("connect h:1: Connection refused"));
  // EAGAIN is what a blocking socket returns when its receive or send time-out runs out, so it has
  // to read as a time-out just as ETIMEDOUT does, not as a general I/O error.
  EXPECT_EQ(transport::io_to_connect_error(IoError::os(EAGAIN), "reading reply"),
            ConnectError::timeout("reading reply: timed out"));
  EXPECT_EQ(transport::io_to_connect_error(IoError::os(ETIMEDOUT), "connect h:1"),
            ConnectError::timeout("connect h:1: timed out"));
  EXPECT_EQ(transport::io_to_connect_error(IoError::os(ECONNRESET), "sending request"),
            ConnectError::io("sending request: Connection reset by peer"));
  // ERR_PACK joins library and reason into one OpenSSL error code, so the mapping can be tried
  // without a failing handshake. The two codes here differ only in the reason, and that alone
  // picks the kind.
  const unsigned long not_tls = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
  // TLS errors keep only their own text, whereas the system errors above are prefixed with the
  // step that failed.
  EXPECT_EQ(transport::io_to_connect_error(IoError::tls(not_tls, "wrong version number"), "TLS handshake"),
            ConnectError::tls_not_offered("wrong version number"));
  const unsigned long alert = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_UNKNOWN_CA);
  EXPECT_EQ(transport::io_to_connect_error(IoError::tls(alert, "tlsv1 alert unknown ca"), "TLS handshake"),
            ConnectError::tls("tlsv1 alert unknown ca"));
}

}  // namespace
