// The backend client against a fake HTTPS backend: what each call sends, how
// every outcome becomes a reply record or an `ApiError`, whom it trusts, and
// that it fits the core's run time.
#include "backend/client.hpp"
#include "backend/client_testing.hpp"
#include "icecast/tls.hpp"
#include "json/json.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/loopback.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
namespace backend = kestrun_broadcaster_core::backend;
namespace json = kestrun_broadcaster_core::json;
namespace runtime = kestrun_broadcaster_core::runtime;
namespace tls = kestrun_broadcaster_core::icecast::tls;

using backend::ApiError;
using backend::BackendClient;
using kb_test::FakeBackend;
using kb_test::ScriptedReply;

namespace {

// Distinctive strings, so that finding one in a log or a frame dump cannot be a chance match. The
// tests search for them as well as sending them.
constexpr std::string_view kToken = "tok-3f9a-secret";
constexpr std::string_view kPassword = "pw-Very-Secret-77";
constexpr std::string_view kAgent = "KestrunBroadcaster/1.4.0";

// One CA for the whole suite: the fake's certificates and the client's trust.
class BackendClientTest : public ::testing::Test {
protected:
  // The order matters: the proxy override comes before any connection, and the CA must exist
  // before the TLS context, which is created from its certificate file. The objects are shared by
  // the whole suite, so certificates and trust are set up once and not per test.
  static void SetUpTestSuite() {
    // Every peer is on this machine: a proxy named in the environment must
    // not carry the tests' connections elsewhere.
    no_proxy_ = new kb_test::EnvOverride("NO_PROXY", "*");
    ca_ = new kb_test::TestCa("Backend Test CA");
    auto ctx = tls::TlsContext::create(ca_->cert_file());
    ASSERT_TRUE(ctx) << ctx.error();
    // Moved to the heap because the context must outlive this static function and be reachable
    // from each test.
    tls_ = new tls::TlsContext(std::move(ctx).value());
  }
  // Deletes in the reverse order of creation, so the proxy override is lifted last.
  static void TearDownTestSuite() {
    delete tls_;
    delete ca_;
    delete no_proxy_;
  }

  // Builds a client that trusts the suite's CA and points at the given fake. It uses EXPECT
  // because a fatal ASSERT needs a function returning void; the message then shows why creation
  // failed.
  BackendClient client_for(const FakeBackend& fake) const {
    auto c = BackendClient::create(fake.url(), kAgent, *tls_);
    EXPECT_TRUE(c) << c.error();
    return std::move(c).value();
  }

  static kb_test::TestCa* ca_;
  static tls::TlsContext* tls_;
  static kb_test::EnvOverride* no_proxy_;
};

kb_test::TestCa* BackendClientTest::ca_ = nullptr;
tls::TlsContext* BackendClientTest::tls_ = nullptr;
kb_test::EnvOverride* BackendClientTest::no_proxy_ = nullptr;

// Flattens an error into one line that a table can compare. An error that is neither a transport
// failure nor a bad reply is taken to be a status, so as_status() is dereferenced unchecked; a new
// kind of error would need its own branch before that. "(none)" keeps an absent code apart from an
// empty one.
std::string describe(const ApiError& e) {
  if (e.as_net()) return "Net: " + e.display();
  if (e.as_bad_reply()) return "BadReply: " + e.display();
  const auto& s = *e.as_status();
  return "Status " + std::to_string(s.status) + " code=" + s.code.value_or("(none)") +
         " detail=" + s.detail.value_or("(none)");
}

// Reduces a result of any reply type to "ok" or the error's line, so calls with different replies
// fit into one array. The decoded reply is dropped; tests that care about it look at the result
// themselves.
template <typename T>
std::string call_outcome(backend::CallResult<T> r) {
  return r ? std::string("ok") : describe(r.error());
}

// Tries one TCP connection to the port on this machine and closes it at once. It tells whether a
// server started as a child process is listening yet, and is meant to be polled.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Address and port go into the structure in network byte order, hence htonl and htons.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// ---- construction -----------------------------------------------------------------

TEST_F(BackendClientTest, BaseAndRefusals) {
  struct Case {
    std::string_view url;
    std::string_view agent;
    std::string_view outcome;  // the base, or the start of the error text
  };
  // Trailing slashes are dropped, even two of them, before the API path is added, and a path in
  // the address is kept. The host keeps its letter case. For the agent, a tab, an empty text and
  // non-ASCII bytes pass, while line breaks and 0x7f make creation fail, since a line break in a
  // header value could start a header of its own. A text that is no address at all still gives a
  // client.
  const Case cases[] = {
      {"https://backend.example", kAgent, "https://backend.example/api/v3/broadcaster/"},
      {"https://backend.example//", kAgent, "https://backend.example/api/v3/broadcaster/"},
      {"https://backend.example/base/", kAgent, "https://backend.example/base/api/v3/broadcaster/"},
      {"http://localhost:8080", kAgent, "http://localhost:8080/api/v3/broadcaster/"},
      {"http://LocalHost", kAgent, "http://LocalHost/api/v3/broadcaster/"},
      {"http://127.0.0.1:9", kAgent, "http://127.0.0.1:9/api/v3/broadcaster/"},
      {"http://127.200.3.4", kAgent, "http://127.200.3.4/api/v3/broadcaster/"},
      {"http://[::1]:8080/", kAgent, "http://[::1]:8080/api/v3/broadcaster/"},
      {"not a url", kAgent, "not a url/api/v3/broadcaster/"},
      {"https://backend.example", "Agent\twith tab", "https://backend.example/api/v3/broadcaster/"},
      {"https://backend.example", "", "https://backend.example/api/v3/broadcaster/"},
      {"https://backend.example", "Agent \xc3\xa9", "https://backend.example/api/v3/broadcaster/"},
      {"https://backend.example", "Agent\nX-Injected: 1", "error: http client: "},
      {"https://backend.example", "Agent\x7f", "error: http client: "},
      {"https://backend.example", "Agent\r", "error: http client: "},
      // Refused addresses still give a client (whose calls all fail, below).
      {"http://backend.example", kAgent, "http://backend.example/api/v3/broadcaster/"},
      {"ftp://backend.example", kAgent, "ftp://backend.example/api/v3/broadcaster/"},
  };
  for (const auto& c : cases) {
    auto client = BackendClient::create(c.url, c.agent, *tls_);
    const std::string got = client ? client->base() : "error: " + client.error();
    // Compares as many characters as the expectation has, so "error: http client: " matches
    // whatever reason follows it.
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.url << " / " << c.agent;
  }
}

// Plain http to another computer would carry the token and the password in
// the clear: the client is built, but every call fails at once naming the
// rule, and nothing is sent.
TEST_F(BackendClientTest, APlainAddressToAnotherComputerFailsEveryCallWithTheRule) {
  // Names that resolve nowhere: a broken refusal must not reach out either.
  for (const std::string url : {"http://backend.invalid", "HTTP://backend.invalid/", "ftp://backend.invalid"}) {
    auto client = BackendClient::create(url, kAgent, *tls_);
    ASSERT_TRUE(client) << url << ": " << client.error();
    const backend::LoginRequest login{"ann", std::string(kPassword), std::nullopt, "studio", "linux", "1.4.0"};
    // Every kind of call is made, each waited for on this thread. A call added to the client
    // belongs in this list too, or its refusal goes untested.
    const std::string results[] = {
        call_outcome(client->login(login).wait()),
        call_outcome(client->config(kToken, std::nullopt).wait()),
        call_outcome(client->heartbeat(kToken, backend::HeartbeatRequest{}).wait()),
        call_outcome(client->go_on_air(kToken).wait()),
        call_outcome(client->set_desired(kToken, 1.0f, std::nullopt).wait()),
        call_outcome(client->set_channel(kToken, "night").wait()),
        call_outcome(client->logout(kToken).wait()),
    };
    // Full equality: the text is the rule alone, with no address added.
    for (const auto& r : results) EXPECT_EQ(r, "Net: " + std::string(backend::kHttpsRequired)) << url;
  }
}

// Not even "host:port": the token must not go to a scheme guessed for it.
TEST_F(BackendClientTest, AUrlThatIsNotAbsoluteFailsEveryCallAsTransport) {
  FakeBackend plain;
  for (const std::string& url : {std::string("not a url"), "127.0.0.1:" + std::to_string(plain.port())}) {
    auto client = BackendClient::create(url, kAgent, *tls_);
    ASSERT_TRUE(client) << url;
    auto r = client->go_on_air(kToken).wait();
    ASSERT_FALSE(r) << url;
    ASSERT_TRUE(r.error().as_net()) << describe(r.error());
    // The message must not repeat the address it was given.
    EXPECT_EQ(r.error().display().find(url), std::string::npos) << r.error().display();
  }
  // Checked after the loop, so it covers both addresses.
  EXPECT_TRUE(plain.requests().empty());
}

// ---- what each call sends ---------------------------------------------------------

TEST_F(BackendClientTest, EachCallSendsItsMethodPathHeadersAndBody) {
  // Every endpoint is scripted with the least its call accepts, so a row that fails points at the
  // request and not at the reply. One script can answer several calls: config/ and desired/ are
  // each called twice below.
  FakeBackend fake(*ca_);
  fake.script("login/", {200, R"({"device_id":"dev-1","token":"t"})"});
  fake.script("config/", {304, ""});
  fake.script("heartbeat/", {200, "{}"});
  fake.script("go-on-air/", {200, "{}"});
  fake.script("desired/", {200, R"({"desired_rev":3,"desired":{}})"});
  fake.script("channel/", {200, R"({"channel":{"slug":"night"}})"});
  fake.script("logout/", {204, ""});
  const BackendClient client = client_for(fake);

  const backend::LoginRequest login{"ann", std::string(kPassword), "radio-2", "studio", "linux", "1.4.0"};
  backend::HeartbeatRequest hb;
  hb.app_version = "1.4.0";
  hb.os = "linux";
  EXPECT_EQ(call_outcome(client.login(login).wait()), "ok");
  // With a known version the fetch is conditional; the next call passes none and must not send the
  // header.
  EXPECT_EQ(call_outcome(client.config(kToken, "v7").wait()), "ok");
  EXPECT_EQ(call_outcome(client.config(kToken, std::nullopt).wait()), "ok");
  EXPECT_EQ(call_outcome(client.heartbeat(kToken, hb).wait()), "ok");
  EXPECT_EQ(call_outcome(client.go_on_air(kToken).wait()), "ok");
  // The input device has three states. A plain std::nullopt leaves its key out, so the body holds
  // the gain alone.
  EXPECT_EQ(call_outcome(client.set_desired(kToken, -3.2f, std::nullopt).wait()), "ok");
  // Here the outer option is set and holds an empty inner one, which is sent as
  // "input_device":null. Passing std::nullopt instead would drop the key and change the meaning of
  // the request.
  EXPECT_EQ(call_outcome(client.set_desired(kToken, std::nullopt, std::optional<std::string>()).wait()), "ok");
  EXPECT_EQ(call_outcome(client.set_channel(kToken, "night").wait()), "ok");
  EXPECT_EQ(call_outcome(client.logout(kToken).wait()), "ok");

  // One row per call above, in the same order. Each call is waited for before the next starts, so
  // the order in which the server saw them is fixed.
  struct Expected {
    std::string_view method;
    std::string_view path;
    bool bearer;
    std::optional<std::string_view> if_none_match;
    std::string body;
  };
  // The version v7 travels in double quotes, as an entity tag must. The gain is the 32-bit float
  // -3.2f widened to double, which is why the body reads -3.200000047683716. Two calls that both
  // send nothing useful still differ: go-on-air posts "{}", logout posts an empty body.
  const Expected expected[] = {
      {"POST", "/api/v3/broadcaster/login/", false, std::nullopt, json::to_text(login)},
      {"GET", "/api/v3/broadcaster/config/", true, "\"v7\"", ""},
      {"GET", "/api/v3/broadcaster/config/", true, std::nullopt, ""},
      {"POST", "/api/v3/broadcaster/heartbeat/", true, std::nullopt, json::to_text(hb)},
      {"POST", "/api/v3/broadcaster/go-on-air/", true, std::nullopt, "{}"},
      {"POST", "/api/v3/broadcaster/desired/", true, std::nullopt, R"({"gain_db":-3.200000047683716})"},
      {"POST", "/api/v3/broadcaster/desired/", true, std::nullopt, R"({"input_device":null})"},
      {"POST", "/api/v3/broadcaster/channel/", true, std::nullopt, R"({"channel":"night"})"},
      {"POST", "/api/v3/broadcaster/logout/", true, std::nullopt, ""},
  };
  const auto seen = fake.requests();
  // Must be fatal: the loop below uses the same index for both arrays.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& got = seen[i];
    const auto& want = expected[i];
    EXPECT_EQ(got.method, want.method) << i;
    EXPECT_EQ(got.path, want.path) << i;
    EXPECT_EQ(got.body, want.body) << got.path;
    // Login comes before there is a token, so the header must be absent there and not merely
    // empty.
    EXPECT_EQ(got.header("authorization"),
              want.bearer ? std::optional<std::string>("Bearer " + std::string(kToken)) : std::nullopt)
        << got.path;
    EXPECT_EQ(got.header("if-none-match"), want.if_none_match ? std::optional<std::string>(*want.if_none_match)
                                                               : std::nullopt)
        << got.path;
    EXPECT_EQ(got.header("user-agent"), std::string(kAgent)) << got.path;
    // A body is always announced as JSON. A POST without one, which is logout, must not carry a
    // content type; GET requests are not checked for it.
    if (!want.body.empty()) {
      EXPECT_EQ(got.header("content-type"), "application/json") << got.path;
    } else if (want.method == "POST") {
      EXPECT_FALSE(got.has_header("content-type")) << got.path;
    }
  }
}

TEST_F(BackendClientTest, RepliesAreDecodedIntoTheirRecords) {
  FakeBackend fake(*ca_);
  fake.script("config/", {200, R"({"config_version":"v8","radio":{"codename":"r"},"source":{"username":"u","password":"p"},"streams":[{"id":1,"mount":"/m","bitrate":128}]})"});
  fake.script("heartbeat/", {200, R"({"desired_rev":4,"commands":[{"id":"c","type":"restart"}],"next_heartbeat_s":2})"});
  // 201 is as good as 200 for this call, unlike for the configuration fetch.
  fake.script("go-on-air/", {201, R"({"ownership":{"on_air_device":"dev-1"}})"});
  const BackendClient client = client_for(fake);

  auto config = client.config(kToken, "v7").wait();
  ASSERT_TRUE(config) << describe(config.error());
  // Two layers: the call succeeded, and the option inside holds a configuration. It would be empty
  // if the server had answered 304.
  ASSERT_TRUE(config->has_value());
  EXPECT_EQ((*config)->config_version, "v8");
  EXPECT_EQ((*config)->source.password, "p");
  EXPECT_EQ((*config)->streams.size(), 1u);

  auto hb = client.heartbeat(kToken, {}).wait();
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->desired_rev, 4u);
  // The reply's "type" key lands in the command's second field.
  EXPECT_EQ(hb->commands, (std::vector<backend::Command>{{"c", "restart"}}));

  auto go = client.go_on_air(kToken).wait();
  ASSERT_TRUE(go);
  // The ownership record answers by device: it grants the one named as on_air_device.
  EXPECT_TRUE(go->ownership.grants("dev-1"));
}

// ---- failures ---------------------------------------------------------------------

TEST_F(BackendClientTest, EveryOutcomeHasItsError) {
  // The JSON around the filler adds 16 bytes (14 before, 2 after), so this valid reply is 16 bytes
  // over the limit.
  const std::string big_ok = R"({"programme":")" + std::string(backend::kMaxReplyBytes, 'x') + R"("})";
  std::string exactly_max = R"({"programme":")";
  // The size is read before the append, while the string holds the 14 opening bytes. Filler of
  // limit - 14 - 2 plus the two closing bytes then gives exactly the limit, which must still be
  // accepted.
  exactly_max += std::string(backend::kMaxReplyBytes - exactly_max.size() - 2, 'x') + R"("})";
  ASSERT_EQ(exactly_max.size(), backend::kMaxReplyBytes);
  // Well-formed but too long. If it were read anyway the outcome would show code=too_big, so
  // "(none)" proves that it was dropped.
  const std::string big_error = R"({"code":"too_big","detail":")" + std::string(backend::kMaxReplyBytes, 'y') + R"("})";

  struct Case {
    std::string_view what;
    std::string endpoint;
    ScriptedReply reply;
    std::string outcome;
  };
  // An error status survives whatever its body holds: an unreadable body costs the code and the
  // detail, not the status. One wrong field spoils both, as the row with "code":5 shows, where a
  // good detail is lost too. For a success status the body must decode, so the same faults give a
  // bad reply. 1e39 is fine as a double but exceeds the largest 32-bit float, about 3.4e38.
  const std::vector<Case> cases = {
      {"502 unreadable body", "heartbeat/", {502, "<html>bad gateway</html>", "text/html"},
       "Status 502 code=(none) detail=(none)"},
      {"400 code only", "heartbeat/", {400, R"({"code":"radio_required"})"},
       "Status 400 code=radio_required detail=(none)"},
      {"409 code and detail", "heartbeat/", {409, R"({"code":"channel_not_found","detail":"no such channel"})"},
       "Status 409 code=channel_not_found detail=no such channel"},
      {"403 detail only", "heartbeat/", {403, R"({"detail":"go away","extra":[1]})"},
       "Status 403 code=(none) detail=go away"},
      {"code of the wrong type", "heartbeat/", {500, R"({"code":5,"detail":"x"})"},
       "Status 500 code=(none) detail=(none)"},
      {"error body not an object", "heartbeat/", {500, R"(["code"])"}, "Status 500 code=(none) detail=(none)"},
      {"error body with a second value", "heartbeat/", {500, R"({"code":"a"} {})"},
       "Status 500 code=(none) detail=(none)"},
      {"oversized error body", "heartbeat/", {500, big_error}, "Status 500 code=(none) detail=(none)"},
      {"429", "heartbeat/", {429, R"({"code":"slow_down"})"}, "Status 429 code=slow_down detail=(none)"},
      {"404 unscripted", "nothing/", {}, "Status 404 code=(none) detail=(none)"},
      {"204 heartbeat", "heartbeat/", {204, ""}, "BadReply"},
      {"200 not json", "heartbeat/", {200, "hello"}, "BadReply"},
      {"200 wrong record", "heartbeat/", {200, R"({"commands":[{"id":"c"}]})"}, "BadReply"},
      {"200 second value", "heartbeat/", {200, "{} {}"}, "BadReply"},
      {"200 gain beyond a 32-bit float", "heartbeat/", {200, R"({"desired":{"gain_db":1e39}})"}, "BadReply"},
      {"200 oversized", "heartbeat/", {200, big_ok}, "BadReply"},
      {"200 exactly the limit", "heartbeat/", {200, exactly_max}, "ok"},
  };
  for (const auto& c : cases) {
    // A fresh fake per row, so no script from an earlier row can answer.
    FakeBackend fake(*ca_);
    const BackendClient client = client_for(fake);
    std::string got;
    // "nothing/" is a marker and not a path. The call goes to the channel endpoint, which this new
    // fake has no script for, and gets its 404.
    if (c.endpoint == "nothing/") {
      got = call_outcome(client.set_channel(kToken, "x").wait());
    } else {
      fake.script(c.endpoint, c.reply);
      auto r = client.heartbeat(kToken, {}).wait();
      got = call_outcome(std::move(r));
      // The full text depends on the fake's port, so its parts are checked here and the outcome is
      // then cut down to the bare word used in the table.
      if (got.rfind("BadReply", 0) == 0) {
        // The kind of failure and the URL, never the reader's own message.
        EXPECT_NE(got.find("unexpected reply: error "), std::string::npos) << got;
        EXPECT_NE(got.find(fake.url() + "/api/v3/broadcaster/heartbeat/"), std::string::npos) << c.what;
        EXPECT_EQ(got.find("line 1"), std::string::npos) << c.what;
        got = "BadReply";
      }
    }
    EXPECT_EQ(got, c.outcome) << c.what;
  }
}

TEST_F(BackendClientTest, DisplayTextsOfStatusErrors) {
  FakeBackend fake(*ca_);
  const BackendClient client = client_for(fake);
  // The code follows the status after a space and the detail follows a colon. Either may be
  // missing, and "HTTP 418: teapot" shows that no gap is left for an absent code.
  const std::pair<ScriptedReply, std::string_view> cases[] = {
      {{502, "oops", "text/plain"}, "HTTP 502"},
      {{400, R"({"code":"radio_required"})"}, "HTTP 400 radio_required"},
      {{409, R"({"code":"transition_in_progress","detail":"wait"})"}, "HTTP 409 transition_in_progress: wait"},
      {{418, R"({"detail":"teapot"})"}, "HTTP 418: teapot"},
  };
  for (const auto& [reply, display] : cases) {
    // Each reply is scripted right before the one call that receives it.
    fake.script("go-on-air/", reply);
    auto r = client.go_on_air(kToken).wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), display);
  }
}

TEST_F(BackendClientTest, SpecialStatusesOfTheEndpoints) {
  FakeBackend fake(*ca_);
  const BackendClient client = client_for(fake);
  const backend::LoginRequest login{"ann", std::string(kPassword), std::nullopt, "d", "o", "v"};

  // A 401 at login gets the code invalid_credentials whatever the server wrote, here
  // radio_required, while its detail is kept. Other statuses keep their own code, as the 400 below
  // shows.
  fake.script("login/", {401, R"({"code":"radio_required","detail":"pick one"})"});
  EXPECT_EQ(call_outcome(client.login(login).wait()), "Status 401 code=invalid_credentials detail=pick one");
  fake.script("login/", {401, "no body"});
  EXPECT_EQ(call_outcome(client.login(login).wait()), "Status 401 code=invalid_credentials detail=(none)");
  fake.script("login/", {400, R"({"code":"radio_required"})"});
  EXPECT_EQ(call_outcome(client.login(login).wait()), "Status 400 code=radio_required detail=(none)");

  // A 401 counts as a successful logout, and the body of a success is not read at all, so text
  // that is not JSON does no harm. Any other failure, such as the 500, is still reported.
  fake.script("logout/", {401, R"({"code":"invalid_token"})"});
  EXPECT_EQ(call_outcome(client.logout(kToken).wait()), "ok");
  fake.script("logout/", {200, "not even json"});
  EXPECT_EQ(call_outcome(client.logout(kToken).wait()), "ok");
  fake.script("logout/", {500, R"({"detail":"down"})"});
  EXPECT_EQ(call_outcome(client.logout(kToken).wait()), "Status 500 code=(none) detail=down");

  // Only 200 and 304 are answers to a configuration fetch.
  fake.script("config/", {304, ""});
  auto unchanged = client.config(kToken, std::nullopt).wait();
  ASSERT_TRUE(unchanged) << describe(unchanged.error());
  // 304 is a success holding no configuration, even when no known version was sent.
  EXPECT_FALSE(unchanged->has_value());
  fake.script("config/", {204, ""});
  EXPECT_EQ(call_outcome(client.config(kToken, "v1").wait()), "Status 204 code=(none) detail=(none)");
  // The body is a complete configuration, so it is the status alone that gets refused.
  fake.script("config/", {201, R"({"config_version":"v","radio":{"codename":"r"},"source":{"username":"u"}})"});
  EXPECT_EQ(call_outcome(client.config(kToken, "v1").wait()), "Status 201 code=(none) detail=(none)");
  // With status 200 the record itself must be complete; this one lacks the radio and the source.
  fake.script("config/", {200, R"({"config_version":"v"})"});
  auto bad = client.config(kToken, "v1").wait();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().as_bad_reply()) << describe(bad.error());

  // An identifier longer than any real one spoils the reply, and names itself;
  // a known version as long is never sent back.
  fake.script("config/", {200, R"({"config_version":"v","radio":{"codename":"r"},"source":{"username":"u"},)"
                               R"("streams":[{"id":1,"mount":"/)" + std::string(300, 'm') + R"(","bitrate":128}]})"});
  // One call tests two limits. The mount is a slash and 300 letters, so 301 characters against
  // 256, and the known version is 257 long, one past that number, so its header is left out.
  auto long_mount = client.config(kToken, std::string(257, 'v')).wait();
  ASSERT_FALSE(long_mount);
  EXPECT_TRUE(long_mount.error().as_bad_reply()) << describe(long_mount.error());
  EXPECT_NE(describe(long_mount.error()).find(": streams.mount is longer than 256 characters"), std::string::npos)
      << describe(long_mount.error());
  EXPECT_FALSE(fake.requests().back().has_header("if-none-match"));

  // So does a source password longer than any real one, counted in characters,
  // without showing it.
  const auto with_password = [](const std::string& password) {
    return R"({"config_version":"v","radio":{"codename":"r"},"source":{"username":"u","password":")" + password +
           R"("}})";
  };
  std::string longest;
  // Each of these letters takes two bytes in UTF-8: 1000 characters but 2000 bytes. A limit
  // counted in bytes would refuse this password.
  for (int i = 0; i < 1000; ++i) longest += "\u00e9";
  fake.script("config/", {200, with_password(longest)});
  auto kept = client.config(kToken, std::nullopt).wait();
  ASSERT_TRUE(kept) << describe(kept.error());
  ASSERT_TRUE(kept->has_value());
  // size() counts bytes, so 2000 means that nothing was cut off.
  EXPECT_EQ((*kept)->source.password.size(), 2000u);
  // One more letter makes 1001 characters, the shortest password that is refused.
  fake.script("config/", {200, with_password(longest + "q")});
  auto long_password = client.config(kToken, std::nullopt).wait();
  ASSERT_FALSE(long_password);
  EXPECT_TRUE(long_password.error().as_bad_reply()) << describe(long_password.error());
  EXPECT_NE(describe(long_password.error()).find(": source.password is longer than 1000 characters"),
            std::string::npos)
      << describe(long_password.error());
  // These are the two bytes of the repeated letter; their absence shows that no part of the
  // password got into the message.
  EXPECT_EQ(describe(long_password.error()).find("\xC3\xA9"), std::string::npos);
}

TEST_F(BackendClientTest, RedirectsAreNotFollowed) {
  FakeBackend fake(*ca_);
  // The target is an endpoint that would answer with 200. A client that followed would therefore
  // report "ok" and leave a second request, and both are checked below.
  fake.script("heartbeat/", {302, "", "application/json", std::chrono::milliseconds(0),
                             {{"Location", fake.url() + "/api/v3/broadcaster/go-on-air/"}}});
  fake.script("go-on-air/", {200, "{}"});
  const BackendClient client = client_for(fake);
  EXPECT_EQ(call_outcome(client.heartbeat(kToken, {}).wait()), "Status 302 code=(none) detail=(none)");
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The request limit covers the wait for the head (a transport failure) and
// the reading of the body (the reply is then unreadable).
TEST_F(BackendClientTest, TheRequestLimitEndsAHangingCall) {
  // Set before the client is created and kept until the end of the test. Declared first, it is
  // also the last object to be destroyed.
  backend::ScopedClientTimeoutsForTesting limits(std::chrono::milliseconds(3000), std::chrono::milliseconds(1000));
  FakeBackend fake(*ca_);
  const BackendClient client = client_for(fake);
  // Past the 1000 ms limit and inside the 3000 ms one, so the shorter limit is what ends the
  // calls.
  const auto late = std::chrono::milliseconds(2500);

  // This delay holds back the whole reply, head included. No status has arrived when the limit
  // passes, so the failure is one of transport.
  fake.script("heartbeat/", {200, "{}", "application/json", late});
  auto head = client.heartbeat(kToken, {}).wait();
  ASSERT_FALSE(head);
  ASSERT_TRUE(head.error().as_net()) << describe(head.error());
  EXPECT_EQ(head.error().display().find(fake.url()), std::string::npos);

  const std::string body = R"({"programme":")" + std::string(64, 'p') + R"("})";
  // The head comes at once and the delay, now in the last field, falls on the body. The status is
  // known to be 200 by then, so the result is a bad reply, which names the URL.
  fake.script("heartbeat/", {200, body, "application/json", std::chrono::milliseconds(0), {}, late});
  auto read = client.heartbeat(kToken, {}).wait();
  ASSERT_FALSE(read);
  ASSERT_TRUE(read.error().as_bad_reply()) << describe(read.error());
  EXPECT_NE(read.error().display().find(fake.url() + "/api/v3/broadcaster/heartbeat/"), std::string::npos);

  // The status arrived in time and is kept; only the code and the detail are lost with the body.
  fake.script("heartbeat/", {503, R"({"code":"busy","detail":"later"})", "application/json",
                             std::chrono::milliseconds(0), {}, late});
  EXPECT_EQ(call_outcome(client.heartbeat(kToken, {}).wait()), "Status 503 code=(none) detail=(none)");

  // Under the limit the same body reads.
  fake.script("heartbeat/", {200, body, "application/json", std::chrono::milliseconds(0), {},
                             std::chrono::milliseconds(20)});
  // Same limits and the same body with a delay of 20 ms: a slow body is not an error in itself.
  EXPECT_EQ(call_outcome(client.heartbeat(kToken, {}).wait()), "ok");
}

TEST_F(BackendClientTest, NothingListeningIsATransportErrorWithoutTheUrl) {
  // A port with no listener, so connecting fails before TLS begins.
  const int port = kb_test::free_port();
  auto client = BackendClient::create("https://127.0.0.1:" + std::to_string(port), kAgent, *tls_);
  ASSERT_TRUE(client);
  auto r = client->heartbeat(kToken, {}).wait();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().as_net()) << describe(r.error());
  // Transport errors leave out the port and the host, unlike bad replies, which name the full URL.
  EXPECT_EQ(r.error().display().find(std::to_string(port)), std::string::npos) << r.error().display();
  EXPECT_EQ(r.error().display().find("127.0.0.1"), std::string::npos) << r.error().display();
}

// ---- trust and protocols ----------------------------------------------------------

TEST_F(BackendClientTest, OffersHttp2FirstAndTrustsOnlyTheContextsStore) {
  // Uses the suite's CA, so this first call succeeds and its handshake records the protocols
  // offered.
  FakeBackend fake(*ca_);
  fake.script("go-on-air/", {200, "{}"});
  const BackendClient client = client_for(fake);
  ASSERT_TRUE(client.go_on_air(kToken).wait());
  const auto offers = fake.alpn_offers();
  ASSERT_FALSE(offers.empty());
  // ALPN lists protocols by preference, so the order matters as much as the contents.
  EXPECT_EQ(offers.front(), (std::vector<std::string>{"h2", "http/1.1"}));

  // A server whose CA the context does not hold is refused, before any request.
  kb_test::TestCa stranger("Stranger CA");
  // Its certificate is sound but issued by a CA that the suite's context does not hold.
  FakeBackend untrusted(stranger);
  untrusted.script("go-on-air/", {200, "{}"});
  auto r = client_for(untrusted).go_on_air(kToken).wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().as_net()) << describe(r.error());
  // The handshake failed before anything was sent, so the token did not reach this server.
  EXPECT_TRUE(untrusted.requests().empty());

  // Nor does a context without the test CA trust the fake.
  auto plain_ctx = tls::TlsContext::create(std::nullopt);
  // No extra CA file is given, so the suite's CA is unknown to this context.
  ASSERT_TRUE(plain_ctx);
  auto other = BackendClient::create(fake.url(), kAgent, *plain_ctx);
  ASSERT_TRUE(other);
  // This fake has already served one call; comparing with the earlier count shows that no new
  // request got through.
  const auto before = fake.requests().size();
  auto refused = other->go_on_air(kToken).wait();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as_net()) << describe(refused.error());
  EXPECT_EQ(fake.requests().size(), before);
}

// Debian's HTTP/2 server speaks nothing but HTTP/2 over TLS: a reply from it
// is a round trip in that protocol. It serves the configuration as a file and
// echoes the heartbeat's body back, which reads as a heartbeat reply.
TEST_F(BackendClientTest, SpeaksHttp2WithAnHttp2OnlyServer) {
  kb_test::TempDir dir;
  // The certificate is issued for the address because the client connects by address and not by
  // host name.
  const auto cert = ca_->issue({"127.0.0.1"}, "h2");
  // The request path ends in a slash, for which the server returns index.html from that directory.
  // The fetch is thus answered by a plain file.
  std::filesystem::create_directories(dir / "htdocs/api/v3/broadcaster/config");
  kb_test::write_file(dir / "htdocs/api/v3/broadcaster/config/index.html",
                      R"({"config_version":"v-h2","radio":{"codename":"r"},"source":{"username":"u"}})");
  const int port = kb_test::free_port();
  // --echo-upload returns the posted body as the reply, and --verbose prints the frames into the
  // output file that the checks below search.
  kb_test::ChildProcess server({kb_test::find_program("nghttpd").string(), "--address=127.0.0.1",
                                "--htdocs=" + (dir / "htdocs").string(), "--echo-upload", "--verbose",
                                std::to_string(port), cert.key_file.string(), cert.cert_file.string()},
                               {{}, dir / "nghttpd.out", false, std::nullopt});
  // The child needs time to start; without this wait the first call could meet a closed port.
  ASSERT_TRUE(kb_test::eventually([&] { return accepts(port); }));

  auto client = BackendClient::create("https://127.0.0.1:" + std::to_string(port) + "/", kAgent, *tls_);
  ASSERT_TRUE(client);
  auto config = client->config(kToken, std::nullopt).wait();
  ASSERT_TRUE(config) << describe(config.error()) << kb_test::read_file(dir / "nghttpd.out");
  ASSERT_TRUE(config->has_value());
  EXPECT_EQ((*config)->config_version, "v-h2");

  backend::HeartbeatRequest hb;
  // The request and the reply share this key, so the value coming back shows that the body
  // travelled both ways.
  hb.config_version = "cfg-echoed";
  auto echoed = client->heartbeat(kToken, hb).wait();
  ASSERT_TRUE(echoed) << describe(echoed.error());
  EXPECT_EQ(echoed->config_version, "cfg-echoed");

  // The server's own record of what arrived: it shows the header as it was sent, which the
  // client's result cannot.
  const std::string frames = kb_test::read_file(dir / "nghttpd.out");
  EXPECT_NE(frames.find(":path: /api/v3/broadcaster/heartbeat/"), std::string::npos) << frames;
  // The token goes never indexed in the header compression.
  EXPECT_NE(frames.find("sensitive) authorization: Bearer " + std::string(kToken)), std::string::npos) << frames;
}

// ---- secrets stay out of the log --------------------------------------------------

TEST_F(BackendClientTest, NoLogLineHoldsTheTokenOrThePassword) {
  // Created before the client, so lines written while the client is being built are caught as
  // well.
  kb_test::CapturedLog log;
  FakeBackend fake(*ca_);
  fake.script("login/", {401, std::string(R"({"detail":"bad"})")});
  fake.script("heartbeat/", {500, ""});
  const BackendClient client = client_for(fake);
  const backend::LoginRequest login{"ann", std::string(kPassword), std::nullopt, "d", "o", "v"};
  (void)client.login(login).wait();
  (void)client.heartbeat(kToken, {}).wait();
  (void)client.logout(kToken).wait();
  // Proves that the requests carrying the secrets were really made; had the calls failed early,
  // searching the log would say nothing.
  ASSERT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(log.all_text().find(kToken), std::string::npos);
  EXPECT_EQ(log.all_text().find(kPassword), std::string::npos);
}

// ---- fitting the run time ---------------------------------------------------------

// One run-time thread awaits a slow call and meanwhile completes a quick one:
// no call holds the thread it was made on.
TEST_F(BackendClientTest, CallsAreAwaitedWithoutHoldingTheRunTime) {
  FakeBackend fake(*ca_);
  fake.script("heartbeat/", {200, R"({"desired_rev":1})"});
  // The slow call's reply waits until the quick one has finished.
  fake.hold("heartbeat/");
  fake.script("go-on-air/", {200, "{}"});
  const BackendClient client = client_for(fake);
  // A single thread runs both coroutines below. If the heartbeat call blocked it, the quick call
  // could not start.
  auto rt = runtime::Runtime::current_thread("test-rt");
  ASSERT_TRUE(rt);

  // Lets the slow reply go once the quick call is done; on its own after a
  // minute, so that a client holding the thread fails the test, not hangs it.
  runtime::Event quick_done;
  // Runs outside the run time, so it can release the held reply even if that thread is stuck.
  std::thread letting_go([&] {
    (void)quick_done.wait_for(std::chrono::seconds(60));
    fake.release("heartbeat/");
  });
  // Written by the one run-time thread and read after block_on has returned, so it needs no lock.
  std::vector<std::string> finished;
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // end of this statement, which is after block_on has returned.
  auto result = rt->block_on([&]() -> asio::awaitable<void> {
    auto slow = rt->handle().spawn([&]() -> asio::awaitable<void> {
      auto p = client.heartbeat(kToken, {});
      // Awaiting the receiver and settling what it yields is the counterpart of wait(). Calling
      // wait() here would block the only run-time thread.
      auto r = backend::Pending<backend::HeartbeatReply>::settle(co_await runtime::async_recv(p.receiver()));
      finished.push_back(r ? "slow" : "slow failed");
    });
    auto quick = rt->handle().spawn([&]() -> asio::awaitable<void> {
      // Sent once the slow one has reached the server and waits there.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Waits until the server is holding the slow request, so the two calls truly overlap. The
      // deadline lets the test go on if that request does not arrive.
      while (fake.held("heartbeat/") == 0 && std::chrono::steady_clock::now() < give_up) {
        co_await runtime::sleep_for(std::chrono::milliseconds(5));  // poll interval
      }
      auto p = client.go_on_air(kToken);
      auto r = backend::Pending<backend::GoOnAirReply>::settle(co_await runtime::async_recv(p.receiver()));
      finished.push_back(r ? "quick" : "quick failed");
      // Set after "quick" has been noted. The slow reply is released by this event, which fixes
      // the order checked at the end.
      quick_done.set();
    });
    // Both tasks are joined before the outer coroutine ends, since they use the test's local
    // variables by reference.
    co_await slow.async_join();
    co_await quick.async_join();
  }());
  // Joined before anything that can leave the test early: destroying a thread that is still
  // joinable ends the program.
  letting_go.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(finished, (std::vector<std::string>{"quick", "slow"}));
}

TEST_F(BackendClientTest, DroppingTheClientEndsCallsUnderWay) {
  FakeBackend fake(*ca_);
  // The reply is held back for 1500 ms, long enough for the client to be dropped in between.
  fake.script("heartbeat/", {200, "{}", "application/json", std::chrono::milliseconds(1500)});
  std::optional<BackendClient> client = client_for(fake);
  // The pending result is a separate object and can still be waited on after its client is gone.
  auto pending = client->heartbeat(kToken, {});
  // Drops the client only after the request has reached the server, so the test covers a call in
  // progress and not one that was never sent.
  ASSERT_TRUE(kb_test::eventually([&] { return !fake.requests().empty(); }));
  client.reset();
  // Must return rather than hang: the call ends with a transport error, although the server would
  // have answered with 200.
  auto r = pending.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().as_net()) << describe(r.error());
}
