// Source handshakes against scripted servers, for what icecast2 cannot show:
// the SOURCE fallback, the 100-continue variants, odd status lines, error
// bodies, silence, SHOUTcast v2 and the SHOUTcast refusals.

#include "handshake/handshake_support.hpp"

#include "icecast/classify.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace handshake_test;
using kb_test::ScriptedServer;
using Kind = ConnectError::Kind;
namespace classify = icecast::classify;

// What a fake server received on each connection, guarded for the test thread.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> heads;
  void add(std::string h) {
    std::lock_guard lock(mutex);
    heads.push_back(std::move(h));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return heads;
  }
};

// An Icecast-like fake: reads the request head and answers with `replies`
// in turn, pausing `pause` between them; then it closes, as Icecast does
// after a refusal, or with `hold` keeps reading what the source sends.
struct FakeIcecast {
  Heard heard;
  ScriptedServer server;
  explicit FakeIcecast(std::vector<std::string> replies,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0), bool hold = false)
      : server([this, replies, pause, hold](int fd, int) {
          heard.add(kb_test::read_until(fd, "\r\n\r\n"));
          for (std::size_t i = 0; i < replies.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(pause);  // the fake's scripted delay between its replies
            kb_test::send_all(fd, replies[i]);
          }
          if (hold) heard.add(kb_test::read_until(fd, "AUDIO", std::chrono::seconds(12)));
        }) {}
};

TEST(IcecastFake, PutRefusedWith405IsRetriedWithSourceOnANewConnection) {
  Heard heard;
  ScriptedServer server([&](int fd, int index) {
    heard.add(kb_test::read_until(fd, "\r\n\r\n"));
    kb_test::send_all(fd, index == 0 ? "HTTP/1.1 405 Method Not Allowed\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n");
  });
  kb_test::CapturedLog log;
  Transport t;
  auto opened = t->open_detailed(icecast_request(server.port()), go_ahead);
  ASSERT_TRUE(opened) << opened.error().describe();
  ASSERT_TRUE(kb_test::eventually([&] { return heard.all().size() == 2; }));
  const auto heads = heard.all();
  EXPECT_EQ(heads[0].rfind("PUT /live HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Expect: 100-continue\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].rfind("SOURCE /live HTTP/1.0\r\n", 0), 0u) << heads[1];
  EXPECT_EQ(heads[1].find("Expect:"), std::string::npos);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(log.contains("PUT refused: retrying with SOURCE host=127.0.0.1 port=" + std::to_string(server.port()) +
                               " status=405",
                           "info"));
}

TEST(IcecastFake, OtherRefusalsAreNotRetried) {
  for (const char* reply : {"HTTP/1.0 401 Unauthorized\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n\r\n"}) {
    SCOPED_TRACE(reply);
    FakeIcecast fake({reply});
    Transport t;
    auto opened = t->open_detailed(icecast_request(fake.server.port()), go_ahead);
    ASSERT_FALSE(opened);
    EXPECT_EQ(fake.server.connections(), 1);
  }
}

TEST(IcecastFake, ContinueTable) {
  // A final 401 comes 1 s after the interim reply: a client that ends the
  // handshake at the 100 never reads it; one that waits fails with it.
  const std::string late_401 = "HTTP/1.0 401 Authentication Required\r\n\r\n";
  struct Case {
    const char* name;
    std::string interim;
    bool expect_continue;
    bool opens;
    std::optional<std::string> banner;
  };
  const Case cases[] = {
      {"Icecast 2.5 is final at its 100", "HTTP/1.1 100 Continue\r\nServer: Icecast 2.5.0\r\n\r\n", true, true,
       "Icecast 2.5.0"},
      {"Icecast 3 too", "HTTP/1.1 100 Continue\r\nServer: Icecast 3.0\r\n\r\n", true, true, "Icecast 3.0"},
      {"Icecast 2.4 waits for the final reply", "HTTP/1.1 100 Continue\r\nServer: Icecast 2.4.4\r\n\r\n", true,
       false, std::nullopt},
      {"the -kh family waits", "HTTP/1.1 100 Continue\r\nServer: Icecast 2.5.0-kh22\r\n\r\n", true, false,
       std::nullopt},
      {"no banner waits", "HTTP/1.1 100 Continue\r\n\r\n", true, false, std::nullopt},
      {"not asked for: dropped, then the final reply counts", "HTTP/1.1 100 Continue\r\nServer: Icecast 2.5.0\r\n\r\n",
       false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIcecast fake({c.interim, late_401}, std::chrono::milliseconds(1000));
    Transport t;
    auto request = icecast_request(fake.server.port());
    request.expect_continue = c.expect_continue;
    auto opened = t->open_icecast(request, false, go_ahead);
    if (c.opens) {
      ASSERT_TRUE(opened) << opened.error().describe();
      EXPECT_EQ(opened->banner, c.banner);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, Kind::Http);
      EXPECT_EQ(opened.error().status, 401);
    }
  }
}

TEST(IcecastFake, InterimReplyWithoutAFinalOneOpensAfterTheWait) {
  FakeIcecast fake({"HTTP/1.1 100 Continue\r\nServer: Icecast 2.4.4\r\n\r\n"}, std::chrono::milliseconds(0), true);
  Transport t;
  auto opened = t->open_icecast(icecast_request(fake.server.port()), false, go_ahead);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(opened->banner, "Icecast 2.4.4");
  // The connection is the source's: what is written now reaches the server.
  ASSERT_TRUE(opened->conn.write_all("AUDIO"));
  ASSERT_TRUE(kb_test::eventually([&] { return fake.heard.all().size() == 2; }));
  EXPECT_EQ(fake.heard.all()[1], "AUDIO");
}

TEST(IcecastFake, SuccessCarriesTheServerBanner) {
  FakeIcecast fake({"HTTP/1.0 200 OK\r\nServer: Icecast 2.4.4\r\n\r\n"});
  Transport t;
  auto opened = t->open_detailed(icecast_request(fake.server.port()), go_ahead);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(opened->banner, "Icecast 2.4.4");
}

TEST(IcecastFake, ReplyTable) {
  struct Case {
    const char* name;
    std::string reply;
    ConnectError error;
  };
  std::string html = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html><head><title>Error</title></head>"
                     "<body>\n  <h1>No  such\tmount</h1>\n</body></html>";
  const Case cases[] = {
      {"403 whose reason says the mount is busy", "HTTP/1.0 403 Mountpoint in use\r\n\r\n",
       ConnectError::http(403, "Mountpoint in use", "", std::nullopt)},
      {"an ICY status line", "ICY 401 Service Unavailable\r\n\r\n",
       ConnectError::shoutcast_http("Shoutcast-style reply: ICY 401 Service Unavailable")},
      {"a status that is no number", "HTTP/1.0 abc Nope\r\n\r\n",
       ConnectError::protocol("bad status line: HTTP/1.0 abc Nope")},
      {"not HTTP", "220 ftp.example ready\r\n\r\n", ConnectError::protocol("unexpected reply: 220 ftp.example ready")},
      {"an HTML error body", html, ConnectError::http(404, "Not Found", "Error No such mount", std::nullopt)},
      {"TLS records to a plain request", std::string("\x15\x03\x01\x00\x02\x02\x28", 7),
       ConnectError::tls_required("the server answered with TLS")},
      {"a head that never ends", std::string(17000, 'x'), ConnectError::protocol("reply head too large")},
      {"a banner from the realm", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n\r\n",
       ConnectError::http(401, "Unauthorized", "", std::string("Icecast2 Server"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIcecast fake({c.reply});
    Transport t;
    auto request = icecast_request(fake.server.port());
    request.expect_continue = false;
    auto opened = t->open_icecast(request, false, go_ahead);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) << opened.error().describe();
  }
}

TEST(IcecastFake, ErrorBodyIsCappedAtItsLimit) {
  const std::string body = "<p>" + std::string(20000, 'a') + "</p>";
  FakeIcecast fake({"HTTP/1.0 500 Internal Server Error\r\n\r\n" + body});
  Transport t;
  auto opened = t->open_icecast(icecast_request(fake.server.port()), false, go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().status, 500);
  EXPECT_GE(opened.error().body.size(), 4096u - 3);
  EXPECT_LE(opened.error().body.size(), 4096u + 512);

  FakeIcecast declared({"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 10\r\n\r\n0123456789" +
                        std::string(3000, 'b')});
  auto short_body = t->open_icecast(icecast_request(declared.server.port()), false, go_ahead);
  ASSERT_FALSE(short_body);
  // The limit is the declared length, though the first read took more.
  EXPECT_EQ(short_body.error().body.substr(0, 10), "0123456789");
}

TEST(IcecastFake, ClosedBeforeAnyReply) {
  ScriptedServer server([](int fd, int) { kb_test::read_until(fd, "\r\n\r\n"); });
  Transport t;
  auto opened = t->open_detailed(icecast_request(server.port()), go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ConnectError::protocol("connection closed by the server before any reply"));
}

TEST(IcecastFake, SilentServerTimesOut) {
  ScriptedServer server([](int fd, int) { kb_test::read_to_end(fd, std::chrono::seconds(15)); });
  Transport t;
  auto opened = t->open_detailed(icecast_request(server.port()), go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ConnectError::timeout("timed out waiting for the server reply"));
}

TEST(IcecastFake, StoppingOutputSendsNothing) {
  Heard heard;
  ScriptedServer server([&](int fd, int) { heard.add(kb_test::read_to_end(fd, std::chrono::seconds(2))); });
  Transport t;
  int registered = -1;
  auto opened = t->open_detailed(icecast_request(server.port()), [&](int fd) {
    registered = fd;
    return false;
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ConnectError::stopped());
  EXPECT_GE(registered, 0);
  ASSERT_TRUE(kb_test::eventually([&] { return heard.all().size() == 1; }));
  EXPECT_EQ(heard.all()[0], "");
}

TEST(IcecastHead, CarriesTheStationAndCleansItsTexts) {
  auto request = icecast_request(8000);
  request.host = "::1";
  request.username = "source";
  request.password = "hack:me";
  request.name = "Test\nFM";
  request.genre = "   ";
  request.url = "";
  request.is_public = true;
  request.sample_rate = 48000;
  EXPECT_EQ(transport::icecast_head(request, false),
            "PUT /live HTTP/1.1\r\n"
            "Host: [::1]:8000\r\n"
            "Authorization: Basic c291cmNlOmhhY2s6bWU=\r\n"
            "User-Agent: KestrunBroadcaster/0.1.0\r\n"
            "Content-Type: audio/mpeg\r\n"
            "ice-name: TestFM\r\n"
            "ice-description: Test FM\r\n"
            "ice-bitrate: 128\r\n"
            "ice-public: 1\r\n"
            "Expect: 100-continue\r\n"
            "ice-audio-info: ice-samplerate=48000;ice-bitrate=128;ice-channels=2\r\n"
            "\r\n");
  const std::string source = transport::icecast_head(icecast_request(8000), true);
  EXPECT_EQ(source.rfind("SOURCE /live HTTP/1.0\r\nHost: 127.0.0.1:8000\r\n", 0), 0u);
  EXPECT_NE(source.find("ice-genre: test\r\nice-url: http://example.invalid/\r\nice-audio-info"), std::string::npos);
  EXPECT_EQ(source.find("Expect"), std::string::npos);
}

// A SHOUTcast-like fake on the source port: reads the password line, answers
// `reply`, then reads the header block.
struct FakeShoutcast {
  Heard heard;
  ScriptedServer server;
  explicit FakeShoutcast(std::string reply)
      : server([this, reply](int fd, int) {
          heard.add(kb_test::read_until(fd, "\n"));
          kb_test::send_all(fd, reply);
          heard.add(kb_test::read_until(fd, "\r\n\r\n", std::chrono::seconds(2)));
        }) {}
  // The listener port of a request whose source port is the fake's.
  std::uint16_t listener_port() const { return static_cast<std::uint16_t>(server.port() - 1); }
};

TEST(ShoutcastFake, V2SendsTheStreamIdAndTheHeaders) {
  FakeShoutcast fake("OK2\r\nicy-caps:11\r\n\r\n");
  Transport t;
  auto request = shoutcast_request(api::ServerKind::Shoutcast2, fake.listener_port(), "pw");
  request.sid = 3;
  request.name = "Test FM";
  request.genre = "";
  request.is_public = false;
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(opened->banner, std::nullopt);
  ASSERT_TRUE(kb_test::eventually([&] { return fake.heard.all().size() == 2; }));
  EXPECT_EQ(fake.heard.all()[0], "pw:#3\r\n");
  EXPECT_EQ(fake.heard.all()[1],
            "content-type:audio/mpeg\r\nicy-name:Test FM\r\nicy-genre:\r\nicy-url:http://example.invalid/\r\n"
            "icy-pub:0\r\nicy-br:128\r\n\r\n");
}

TEST(ShoutcastFake, ReplyTable) {
  struct Case {
    const char* name;
    api::ServerKind kind;
    std::string reply;
    std::optional<ConnectError> error;  // none: accepted
  };
  const std::string long_line(200, 'r');
  const Case cases[] = {
      {"OK and more lines", api::ServerKind::Shoutcast2, "OK2\r\nicy-caps:11\r\n\r\n", std::nullopt},
      {"blank lines before OK", api::ServerKind::Shoutcast1, "\r\n\r\nOK\r\n", std::nullopt},
      {"OK and the end of the stream", api::ServerKind::Shoutcast1, "OK", std::nullopt},
      {"invalid password", api::ServerKind::Shoutcast1, "invalid password\r\n",
       ConnectError::shoutcast_refused("invalid password")},
      {"v2 refusal", api::ServerKind::Shoutcast2, "Stream ID already in use\r\n",
       ConnectError::shoutcast_refused("Stream ID already in use")},
      {"an HTTP server", api::ServerKind::Shoutcast1, "HTTP/1.0 400 Bad Request\r\n\r\n",
       ConnectError::shoutcast_http("HTTP reply to a Shoutcast login: HTTP/1.0 400 Bad Request")},
      {"a long refusal is cut", api::ServerKind::Shoutcast1, long_line + "\n",
       ConnectError::shoutcast_refused(long_line.substr(0, 120))},
      {"a line that never ends", api::ServerKind::Shoutcast1, std::string(5000, 'x'),
       ConnectError::protocol("reply line too long")},
      {"TLS records", api::ServerKind::Shoutcast1, std::string("\x16\x03\x03\x00\x10", 5),
       ConnectError::tls_required("the server answered with TLS")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShoutcast fake(c.reply);
    Transport t;
    auto opened = t->open_detailed(shoutcast_request(c.kind, fake.listener_port()), go_ahead);
    if (!c.error) {
      EXPECT_TRUE(opened) << opened.error().describe();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error) << opened.error().describe();
    }
  }
}

// A server that answers the password with nothing but blank lines, as fast
// as it can: the login ends at the head's cap, long before the reply wait,
// instead of reading (and keeping) blank lines until the wait is over.
TEST(ShoutcastFake, AFloodOfBlankLinesEndsAtTheHeadsCap) {
  std::atomic<std::size_t> sent{0};
  ScriptedServer server([&](int fd, int) {
    kb_test::read_until(fd, "\n");
    const std::string blanks(4096, '\n');
    // Until the source hangs up (or far past any cap).
    while (sent.load() < 64 * 1024 * 1024 && kb_test::send_all(fd, blanks)) sent += blanks.size();
  });
  Transport t;
  const auto request =
      shoutcast_request(api::ServerKind::Shoutcast1, static_cast<std::uint16_t>(server.port() - 1));
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ConnectError::protocol("reply head too large")) << opened.error().describe();
}

TEST(ShoutcastFake, BlankLinesAcrossReadsBeforeARefusalAreDropped) {
  // More blank lines than the head's cap would hold at once are not needed
  // for a verdict: the first line that is not blank decides.
  FakeShoutcast fake(std::string(2000, '\n') + "\r\n  \t\r\ninvalid password\r\n");
  Transport t;
  auto opened = t->open_detailed(shoutcast_request(api::ServerKind::Shoutcast1, fake.listener_port()), go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ConnectError::shoutcast_refused("invalid password"));
}

TEST(ShoutcastFake, SilenceIsAReadTimeOut) {
  ScriptedServer server([](int fd, int) { kb_test::read_to_end(fd, std::chrono::seconds(15)); });
  Transport t;
  const auto request =
      shoutcast_request(api::ServerKind::Shoutcast1, static_cast<std::uint16_t>(server.port() - 1));
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ConnectError::timeout("reading reply: timed out"));
  EXPECT_EQ(icecast::classify::diagnose(opened.error(), api::ServerKind::Shoutcast1).code, "timeout");
}

TEST(ShoutcastFake, RefusalsAreDiagnosedByTheirLine) {
  FakeShoutcast fake("Invalid Password\r\n");
  Transport t;
  auto opened = t->open_detailed(shoutcast_request(api::ServerKind::Shoutcast1, fake.listener_port()), go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(classify::diagnose(opened.error(), api::ServerKind::Shoutcast1),
            (classify::Verdict{"wrong_password", api::SinkState::AuthFailed, "the server refused: Invalid Password"}));
}

TEST(ShoutcastLogin, PasswordLinesAndPorts) {
  auto v1 = shoutcast_request(api::ServerKind::Shoutcast1, 8000, "secret");
  auto v2 = shoutcast_request(api::ServerKind::Shoutcast2, 8000, "secret");
  v2.sid = 1;
  EXPECT_EQ(transport::shoutcast_password_line(v1), "secret\r\n");
  EXPECT_EQ(transport::shoutcast_password_line(v2), "secret:#1\r\n");
  EXPECT_EQ(transport::source_port(v1), 8001);
  v1.port = 65535;
  EXPECT_EQ(transport::source_port(v1), 65535);
  auto ice = icecast_request(8000);
  EXPECT_EQ(transport::source_port(ice), 8000);
}

TEST(ProbeFake, ShoutcastAnswerBehindAnIcecastProfile) {
  // The Icecast attempt fails on a reply that is no HTTP; the port answers
  // a plain GET like a SHOUTcast server.
  ScriptedServer server([](int fd, int index) {
    kb_test::read_until(fd, "\r\n\r\n", std::chrono::milliseconds(index == 0 ? 5000 : 500));
    if (index == 0) {
      kb_test::send_all(fd, "garbage\r\n\r\n");
    } else {
      kb_test::send_all(fd, "ICY 200 OK\r\nicy-notice1:SHOUTcast\r\n\r\n");
    }
  });
  // The probe looks for TLS first: nothing there but this same fake, which
  // answers the TLS hello with text.
  Transport t;
  const auto request = icecast_request(server.port());
  auto opened = t->open_detailed(request, go_ahead);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::Protocol);
  const ConnectError found = t->probe(request, opened.error());
  EXPECT_EQ(found, ConnectError::shoutcast_http("a Shoutcast server answers on port " + std::to_string(server.port())));
}

}  // namespace
