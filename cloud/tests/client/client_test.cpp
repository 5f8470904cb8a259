/*
 * Runs CloudClient against fake servers on this machine and checks both sides of each call: the
 * request that arrives and the result or ApiError that comes back. Most tests script or hold a
 * reply on a FakeBackend, start a call, wait for its pending result and compare it as one line of
 * text. One fixture leaves making clients to the test; the other builds on it and repeats each
 * test over plain HTTP and over TLS. Both share a test CA and a proxy override for the whole
 * suite, and after each test they search the captured log for the two secrets.
 */
#include "client/client.hpp"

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

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace client = kestrun_broadcaster_cloud::client;
namespace payload = kestrun_broadcaster_cloud::payload;
namespace runtime = kestrun_broadcaster_core::runtime;

using client::ApiError;
using client::CloudClient;
using kb_test::FakeBackend;
using kb_test::ScriptedReply;

namespace {

// Taken from the core's own constant, so the size tests sit exactly on the limit even if it
// changes.
constexpr std::size_t kMaxReply = kestrun_broadcaster_core::http::kMaxReplyBytes;
constexpr std::string_view kAgent = "KestrunBroadcaster/1.4.0";
// Long and distinctive on purpose of the searches: finding this text in a log or an error can only
// mean that the token got there.
constexpr std::string_view kToken = "cloud-bearer-7c41e9-secret";
constexpr std::string_view kDeviceCode = "dev-code-55a0d3-secret";

// The smallest body link_start accepts. An interval may be left out, as here, but an explicit null
// is a bad reply, and so is a missing verification_url.
const std::string kLinkStartBody =
    R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_url":"https://dash.example/link"})";
const std::string kLinkedBody = R"({"device_id":"dev-1","token":"t-1","account":{"email":"ann@example.com"}})";

// Flattens an error into one line, so a whole case can be compared with a single string. Absent
// fields read "(none)", which keeps an absent code apart from an empty one, shown as "code=".
std::string describe(const ApiError& e) {
  if (e.as_net()) return "Net: " + e.display();
  if (e.as_bad_reply()) return "BadReply: " + e.display();
  // Reached only when the error is neither Net nor BadReply, so as_status() must hold a value
  // here. A new kind of error needs its own branch above this line.
  const auto& s = *e.as_status();
  return "Status " + std::to_string(s.status) + " code=" + s.code.value_or("(none)") +
         " detail=" + s.detail.value_or("(none)") +
         " retry_after=" + (s.retry_after ? std::to_string(*s.retry_after) : std::string("(none)"));
}

// Drops the value of a success and keeps only "ok". Tests that care about the fields of a reply
// must look at the result itself.
template <typename T>
std::string outcome(const client::CallResult<T>& r) {
  return r ? std::string("ok") : describe(r.error());
}

// The defaults suit a JSON reply without extra headers. Cases about redirects, error pages or
// Retry-After pass the last two arguments themselves.
ScriptedReply reply(int status, std::string body, std::string content_type = "application/json",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  return r;
}

std::string cloud(std::string_view endpoint) { return FakeBackend::cloud(endpoint); }

// Tries a bare TCP connection to a loopback port and closes it at once, sending nothing. It gives
// up after a single attempt, so a caller waiting for a server to start has to poll it.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class CloudClientBase : public ::testing::Test {
protected:
  // gtest runs this once before the first test of a suite, and again for each suite that inherits
  // it, so the two pointers are set anew every time. The override comes first and is in place
  // before any client exists.
  static void SetUpTestSuite() {
    // Every peer is on this machine: a proxy named in the environment must
    // not carry the tests' connections elsewhere.
    no_proxy_ = new kb_test::EnvOverride("NO_PROXY", "*");
    ca_ = new kb_test::TestCa("Cloud Test CA");
  }
  // Frees in the reverse order of creation, so the proxy override outlasts everything made under
  // it.
  static void TearDownTestSuite() {
    delete ca_;
    delete no_proxy_;
  }
  // Runs after every test of both fixtures, so each one also proves that its calls logged neither
  // secret. A failure prints the whole captured text to show where the secret came from.
  void TearDown() override {
    const std::string text = log_.all_text();
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kDeviceCode), std::string::npos) << text;
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one.
  static CloudClient make(const std::string& base, const std::optional<std::filesystem::path>& extra_ca) {
    auto c = CloudClient::create(base, kAgent, extra_ca);
    EXPECT_TRUE(c) << c.error();
    return std::move(c).value();
  }

  static kb_test::TestCa* ca_;
  static kb_test::EnvOverride* no_proxy_;
  // gtest builds a new fixture object for each test, so the search in TearDown covers the lines of
  // one test only.
  kb_test::CapturedLog log_;
};

kb_test::TestCa* CloudClientBase::ca_ = nullptr;
kb_test::EnvOverride* CloudClientBase::no_proxy_ = nullptr;

// Each behaviour over plain HTTP and over TLS.
class CloudClientTest : public CloudClientBase, public ::testing::WithParamInterface<bool> {
protected:
  // The parameter picks the transport: true gives the backend a certificate from the test CA,
  // false leaves it on plain HTTP. The client gets the CA file either way, so its setup is the
  // same in both runs.
  void SetUp() override {
    fake_ = GetParam() ? std::make_unique<FakeBackend>(*ca_) : std::make_unique<FakeBackend>();
    client_.emplace(make(fake_->url(), ca_->cert_file()));
  }

  FakeBackend& fake() { return *fake_; }
  const CloudClient& c() const { return *client_; }

  // Declared before the client and therefore destroyed after it: the server is still there while
  // the client shuts down.
  std::unique_ptr<FakeBackend> fake_;
  // Optional because the client needs the backend's URL, which is not known until SetUp has
  // started the backend.
  std::optional<CloudClient> client_;
};

// The names end up in the test's full name, for example
// Transport/CloudClientTest.PollStatuses/Tls, so one transport can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Transport, CloudClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? std::string("Tls") : std::string("PlainHttp"); });

}  // namespace

// ---- construction -------------------------------------------------------------------

TEST_F(CloudClientBase, TheBaseUrlIsTrimmedAndGetsTheApiPath) {
  struct Case {
    std::string url;
    std::string base;
  };
  // White space goes from both ends and slashes from the end, then the API path is added. In the
  // second case the newline has to go before the slashes behind it can be seen; a path such as
  // /base is kept. The text " / " shrinks to nothing, which leaves the API path alone.
  const Case cases[] = {
      {"https://cloud.example", "https://cloud.example/api/v3/broadcaster/cloud/"},
      {"  https://cloud.example///\n", "https://cloud.example/api/v3/broadcaster/cloud/"},
      {"\thttps://cloud.example/base/", "https://cloud.example/base/api/v3/broadcaster/cloud/"},
      {"http://localhost:8080/", "http://localhost:8080/api/v3/broadcaster/cloud/"},
      // Nothing else is tested when the client is made; the calls will fail.
      {"http://cloud.example", "http://cloud.example/api/v3/broadcaster/cloud/"},
      {"not a url", "not a url/api/v3/broadcaster/cloud/"},
      {"", "/api/v3/broadcaster/cloud/"},
      {" / ", "/api/v3/broadcaster/cloud/"},
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.url, std::nullopt).base(), c.base) << "'" << c.url << "'";
}

TEST_F(CloudClientBase, ConstructionFailsWithItsTexts) {
  kb_test::TempDir dir;
  const auto good = ca_->cert_pem();
  const auto key_only = dir / "key-only.pem";
  // A valid PEM file that holds a private key but no certificate, so it can be read and still
  // gives nothing to trust.
  kb_test::write_file(key_only, ca_->issue({"127.0.0.1"}, "k").key_pem);
  const auto broken = dir / "broken.pem";
  // A good certificate followed by a damaged one. The file must be refused as a whole: the first
  // certificate must not hide that the second was lost.
  kb_test::write_file(broken, good + "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
  const auto missing = dir / "missing.pem";

  struct Case {
    std::optional<std::filesystem::path> ca;
    std::string_view agent;
    std::string expected_start;  // "ok" for a client
  };
  // A tab is allowed in the agent text, while a newline or a DEL character is refused. The newline
  // case shows why: accepted as it stands, it would end the header and start another one of the
  // caller's choosing.
  const Case cases[] = {
      {ca_->cert_file(), kAgent, "ok"},
      {std::nullopt, "Agent\twith tab", "ok"},
      {missing, kAgent, "extra CA " + missing.string() + ": "},
      {key_only, kAgent, "extra CA " + key_only.string() + ": no certificate found"},
      {broken, kAgent, "extra CA " + broken.string() + ": "},
      {std::nullopt, "Agent\nX-Injected: 1", "http client: "},
      {std::nullopt, "Agent\x7f", "http client: "},
  };
  for (const auto& c : cases) {
    auto made = CloudClient::create("https://cloud.example", c.agent, c.ca);
    const std::string got = made ? std::string("ok") : made.error();
    // Only the start is compared, because the rest of some messages is the reason given by the
    // system or the TLS library.
    EXPECT_EQ(got.substr(0, c.expected_start.size()), c.expected_start) << got;
    if (!made) {
      EXPECT_GT(got.size(), std::string("extra CA : ").size()) << got;
    }
  }
  // The client writes no log lines, not even about the trust it builds.
  EXPECT_TRUE(log_.lines().empty()) << log_.all_text();
}

// ---- refusals before anything is sent -------------------------------------------

TEST_F(CloudClientBase, CallsThatCannotBeSentAreNetErrors) {
  // Listens only to prove that nothing arrives. The last two cases point at its port, so a request
  // sent in spite of the refusal would show up in its list.
  FakeBackend plain;
  struct Case {
    std::string base;
    std::string expected;  // the Net text, or its start when it ends with "*"
  };
  const std::string port = std::to_string(plain.port());
  // A label over 63 characters: were the refusal missing, the resolver
  // library would refuse the name itself, so nothing leaves this machine.
  const std::string elsewhere = std::string(64, 'a') + ".invalid";
  // The first two cases are well-formed URLs refused for their host, and the upper-case scheme
  // shows that the check ignores case. The other three fail earlier, since without a scheme, or
  // with one other than HTTP, no request can be built.
  const Case cases[] = {
      {"http://" + elsewhere, "plain http is allowed only to this computer"},
      {"HTTP://" + elsewhere + ":" + port + "/", "plain http is allowed only to this computer"},
      {"", "error building request: *"},
      {"127.0.0.1:" + port, "error building request: *"},
      {"ftp://127.0.0.1:" + port, "error building request: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const CloudClient cl = make(c.base, std::nullopt);
    // Goes through all four calls, so that the refusal is known to hold for each of them and not
    // just for the first call a link makes.
    const std::vector<std::string> got = {
        outcome(cl.link_start({"d", "o", "v"}).wait()), outcome(cl.link_poll(kDeviceCode).wait()),
        outcome(cl.heartbeat(kToken, payload::Json::object()).wait()), outcome(cl.unlink(kToken).wait())};
    for (const auto& g : got) {
      if (c.expected.back() == '*') {
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The same idiom is used for the bad replies below.
        EXPECT_EQ(g.rfind("Net: " + c.expected.substr(0, c.expected.size() - 1), 0), 0u) << g;
      } else {
        EXPECT_EQ(g, "Net: " + c.expected);
      }
      // The message must not repeat the base URL. The empty base is left out because an empty
      // string is found at position 0 of any text, which would fail the check for no reason.
      if (!c.base.empty()) {
        EXPECT_EQ(g.find(c.base), std::string::npos) << g;
      }
    }
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(CloudClientBase, PlainHttpToThisComputerIsSpoken) {
  FakeBackend plain;
  plain.script(cloud("link/start/"), reply(200, kLinkStartBody));
  const std::string port = std::to_string(plain.port());
  // With and without the final slash the request must reach the same path. A doubled slash would
  // miss the scripted endpoint, and the count of two below would not be met.
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/"}) {
    EXPECT_EQ(outcome(make(base, std::nullopt).link_start({"d", "o", "v"}).wait()), "ok") << base;
  }
  EXPECT_EQ(plain.requests_to(cloud("link/start/")).size(), 2u);
}

// ---- what each call sends -------------------------------------------------------

TEST_P(CloudClientTest, EachCallSendsItsMethodPathHeadersAndBody) {
  // link_start takes a 201 as success, whereas link_poll reports the same status as an error; see
  // PollStatuses.
  fake().script(cloud("link/start/"), reply(201, kLinkStartBody));
  fake().script(cloud("link/poll/"), reply(200, kLinkedBody));
  fake().script(cloud("heartbeat/"), reply(200, R"({"commands":[{"id":"c1","type":"stop"}]})"));
  fake().script(cloud("unlink/"), reply(204, ""));

  auto started = c().link_start({"Studio PC \xc3\xa9", "linux", "1.4.0"}).wait();
  ASSERT_TRUE(started) << describe(started.error());
  EXPECT_EQ(started->user_code, "ABCD-EFGH");
  auto polled = c().link_poll(kDeviceCode).wait();
  ASSERT_TRUE(polled) << describe(polled.error());
  ASSERT_TRUE(polled->has_value());
  EXPECT_EQ((*polled)->token, "t-1");
  EXPECT_EQ((*polled)->account.email, "ann@example.com");
  // Mixes nesting, a fraction, a null and an escaped letter, with "b" ahead of "a". The body that
  // arrives must equal compact_text of the same value, so nothing may be changed on the way out.
  const payload::Json body = payload::Json::parse(R"({"b":[1,2.5,null],"a":"x\u00e9","c":{"z":true}})");
  auto beat = c().heartbeat(kToken, body).wait();
  ASSERT_TRUE(beat) << describe(beat.error());
  ASSERT_EQ(beat->commands.size(), 1u);
  EXPECT_EQ(beat->commands[0].type, "stop");
  EXPECT_EQ(outcome(c().unlink(kToken).wait()), "ok");

  struct Expected {
    std::string path;
    std::string body;
    bool authorised;
  };
  const std::string bearer = "Bearer " + std::string(kToken);
  // In the order the calls were made, as the backend lists its requests. The device name is
  // written in three pieces because a raw string literal would send \xc3\xa9 as eight plain
  // characters instead of two bytes.
  const Expected expected[] = {
      {"/api/v3/broadcaster/cloud/link/start/",
       R"({"device_name":"Studio PC )" "\xc3\xa9" R"(","os":"linux","app_version":"1.4.0"})", false},
      {"/api/v3/broadcaster/cloud/link/poll/", R"({"device_code":")" + std::string(kDeviceCode) + R"("})", false},
      {"/api/v3/broadcaster/cloud/heartbeat/", payload::compact_text(body), true},
      {"/api/v3/broadcaster/cloud/unlink/", "", true},
  };
  const auto requests = fake().requests();
  // Stops the test here on a wrong count, as the loop below would otherwise index past the end.
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = requests[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, e.path);
    EXPECT_EQ(r.body, e.body);
    EXPECT_EQ(r.header("user-agent"), std::string(kAgent));
    // unlink sends no body, and then no content type either.
    EXPECT_EQ(r.header("content-type"),
              e.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    // Only heartbeat and unlink carry the bearer token. The two link calls come before there is
    // one and must go out without the header.
    EXPECT_EQ(r.header("authorization"), e.authorised ? std::optional<std::string>(bearer) : std::nullopt);
    // An Expect header would make the client wait for an interim answer before sending the body.
    EXPECT_FALSE(r.has_header("expect"));
  }
}

// ---- statuses -------------------------------------------------------------------

TEST_P(CloudClientTest, PollStatuses) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  // For a poll, 200 means linked and 202 means still pending, whatever the body of the 202 holds.
  // Every other status listed is an error, even 201 and 204. Retry-After is read as whole seconds:
  // spaces and a leading plus are accepted, so " 120 " gives 120, while a date, a negative number,
  // a fraction or a value of 2^64, too large for 64 bits, counts as absent.
  const Case cases[] = {
      {200, kLinkedBody, {}, "linked t-1"},
      {202, "not even json", {}, "pending"},
      {201, kLinkedBody, {}, "Status 201 code=(none) detail=(none) retry_after=(none)"},
      {204, "", {}, "Status 204 code=(none) detail=(none) retry_after=(none)"},
      {403, R"({"code":"denied"})", {}, "Status 403 code=denied detail=(none) retry_after=(none)"},
      {404, R"({"detail":"unknown code"})", {}, "Status 404 code=(none) detail=unknown code retry_after=(none)"},
      {410, R"({"code":"expired","detail":"too late"})", {}, "Status 410 code=expired detail=too late retry_after=(none)"},
      {429, R"({"code":"slow_down"})", {{"Retry-After", " 120 "}},
       "Status 429 code=slow_down detail=(none) retry_after=120"},
      {429, "", {{"Retry-After", "+7"}}, "Status 429 code=(none) detail=(none) retry_after=7"},
      {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "Status 429 code=(none) detail=(none) retry_after=(none)"},
      {429, "", {{"Retry-After", "-1"}}, "Status 429 code=(none) detail=(none) retry_after=(none)"},
      {429, "", {{"Retry-After", "1.5"}}, "Status 429 code=(none) detail=(none) retry_after=(none)"},
      {429, "", {{"Retry-After", "18446744073709551616"}}, "Status 429 code=(none) detail=(none) retry_after=(none)"},
  };
  for (const auto& cs : cases) {
    fake().script(cloud("link/poll/"), reply(cs.status, cs.body, "application/json", cs.headers));
    auto r = c().link_poll(kDeviceCode).wait();
    // Three outcomes are told apart: a failed call, a success holding a link, and a success
    // holding nothing, which means the user has not confirmed yet.
    const std::string got = !r ? describe(r.error()) : r->has_value() ? "linked " + (*r)->token : "pending";
    EXPECT_EQ(got, cs.expected) << cs.status << " " << cs.body;
  }
}

TEST_P(CloudClientTest, UnlinkIsDoneOnSuccessAnd401) {
  // A 401 counts as done, since the server no longer accepts the token and nothing is left to
  // unlink. Its body carries the same code as the 403 and 500 cases, so the status alone decides.
  const std::pair<int, std::string> cases[] = {
      {200, "ok"}, {204, "ok"}, {401, "ok"},
      {403, "Status 403 code=forbidden detail=(none) retry_after=(none)"},
      {500, "Status 500 code=forbidden detail=(none) retry_after=(none)"},
  };
  for (const auto& [status, expected] : cases) {
    // A 204 carries no body by definition.
    fake().script(cloud("unlink/"), reply(status, status == 204 ? "" : R"({"code":"forbidden"})"));
    EXPECT_EQ(outcome(c().unlink(kToken).wait()), expected) << status;
  }
}

TEST_P(CloudClientTest, RedirectsAreHandedBackUnfollowed) {
  // The target would answer with a perfectly good reply. Following the redirect would therefore
  // turn the call into a success and leave a request on record, and both are checked.
  fake().script(cloud("elsewhere/"), reply(200, kLinkStartBody));
  for (const int status : {301, 302}) {
    fake().script(cloud("link/start/"),
                  reply(status, "", "text/plain", {{"Location", "/api/v3/broadcaster/cloud/elsewhere/"}}));
    fake().script(cloud("heartbeat/"),
                  reply(status, "", "text/plain", {{"Location", "/api/v3/broadcaster/cloud/elsewhere/"}}));
    auto started = c().link_start({"d", "o", "v"}).wait();
    ASSERT_FALSE(started);
    EXPECT_EQ(describe(started.error()), "Status " + std::to_string(status) + " code=(none) detail=(none) retry_after=(none)");
    auto beat = c().heartbeat(kToken, payload::Json::object()).wait();
    ASSERT_FALSE(beat);
    EXPECT_EQ(beat.error().display(), "HTTP " + std::to_string(status));
  }
  EXPECT_TRUE(fake().requests_to(cloud("elsewhere/")).empty());
}

TEST_P(CloudClientTest, ServerErrorsDisplayWhatTheirBodySays) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string display;
  };
  // The text is "HTTP" and the status, then the code, then a colon and the detail, each part only
  // if present. An empty code still counts as present, hence "HTTP 500 : d". A body that is not
  // exactly one JSON value of the right shape adds nothing, though an array is read by position.
  // Control characters are dropped before cutting: without its escape character "[31m" takes 4 of
  // the 120 characters allowed for a detail, leaving 116. A code is cut at 80.
  const Case cases[] = {
      {500, R"({"code":"internal","detail":"try later"})", "application/json", "HTTP 500 internal: try later"},
      {503, R"({"detail":"maintenance"})", "application/json", "HTTP 503: maintenance"},
      {503, R"({"code":"down"})", "application/json", "HTTP 503 down"},
      {500, R"({"code":"","detail":"d"})", "application/json", "HTTP 500 : d"},
      {503, "", "text/plain", "HTTP 503"},
      {500, "<html><body><h1>500 Internal Server Error</h1></body></html>", "text/html", "HTTP 500"},
      {500, R"({"code":"internal"} trailing)", "application/json", "HTTP 500"},
      {500, R"({"code":7})", "application/json", "HTTP 500"},
      {500, R"(["internal","d"])", "application/json", "HTTP 500 internal: d"},
      // What a hostile or careless server sends comes back one short line,
      // never holding the token the call carried.
      {401, R"({"code":"invalid_token","detail":"token )" + std::string(kToken) + R"( refused\r\n2026 [error] x"})",
       "application/json", "HTTP 401 invalid_token: token [redacted] refused2026 [error] x"},
      {500, R"({"detail":"\u001b[31m)" + std::string(5000, 'd') + R"("})", "application/json",
       "HTTP 500: [31m" + std::string(116, 'd')},
      {500, R"({"code":")" + std::string(5000, 'c') + R"(","detail":"d"})", "application/json",
       "HTTP 500 " + std::string(80, 'c') + ": d"},
  };
  for (const auto& cs : cases) {
    fake().script(cloud("heartbeat/"), reply(cs.status, cs.body, cs.content_type));
    auto r = c().heartbeat(kToken, payload::Json::object()).wait();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().as_status()) << describe(r.error());
    EXPECT_EQ(r.error().display(), cs.display) << cs.body;
  }
}

TEST_P(CloudClientTest, SuccessRepliesThatDoNotReadAreBadReplies) {
  // Each body breaks one rule: null for a list, a missing or mistyped field, a repeated key, a
  // second JSON value after the first, no body at all. All arrive with status 200, so only the
  // decoding can refuse them.
  const std::pair<std::string, std::string> cases[] = {
      {"heartbeat/", R"({"commands":null})"},
      {"heartbeat/", R"({"commands":[{"id":"c1"}]})"},
      {"heartbeat/", R"({"commands":[{"id":5,"type":"stop"}]})"},
      {"heartbeat/", R"({"server_time":"a","server_time":"b"})"},
      {"heartbeat/", R"({} {})"},
      {"heartbeat/", ""},
      {"link/start/", R"({"device_code":"dc","user_code":"u","verification_url":"v","interval":null})"},
      {"link/start/", R"({"device_code":"dc","user_code":"u"})"},
  };
  for (const auto& [endpoint, body] : cases) {
    fake().script(cloud(endpoint), reply(200, body));
    const std::string got = endpoint == "heartbeat/" ? outcome(c().heartbeat(kToken, payload::Json::object()).wait())
                                                     : outcome(c().link_start({"d", "o", "v"}).wait());
    EXPECT_EQ(got.rfind("BadReply: unexpected reply: ", 0), 0u) << body << " -> " << got;
  }
  // A null account is refused although the field may be left out, as the accepted reply further
  // down does.
  fake().script(cloud("link/poll/"), reply(200, R"({"device_id":"d","token":"t","account":null})"));
  const std::string got = outcome(c().link_poll(kDeviceCode).wait());
  EXPECT_EQ(got.rfind("BadReply: ", 0), 0u) << got;
  // A token that would break the head of every later call, or none at all.
  // A token that would break the head of every later call, one longer than
  // any real one, or none at all.
  const std::string too_long(client::kMaxTokenBytes + 1, 't');
  // The raw literals hold JSON escapes, so the control characters come into being only when the
  // client decodes the reply. The c_str() keeps every element a const char*, without which the
  // list would have no common type.
  for (const std::string token : {R"(t\r\nX-Injected: yes)", R"(t\u0000)", R"(t\u007f)", "", too_long.c_str()}) {
    fake().script(cloud("link/poll/"), reply(200, std::string(R"({"device_id":"d","token":")") + token + R"("})"));
    const std::string refused = outcome(c().link_poll(kDeviceCode).wait());
    EXPECT_EQ(refused.rfind("BadReply: ", 0), 0u) << token.substr(0, 40) << " -> " << refused;
    // Checks for the reason as well, so a reply refused on other grounds, such as broken JSON,
    // cannot pass for a refused token.
    EXPECT_NE(refused.find(client::kUnusableToken), std::string::npos) << token.substr(0, 40) << " -> " << refused;
  }
  // A device id longer than any real one, counted in characters.
  std::string longest_id;
  // Each é takes two bytes, so an id at the limit of 256 characters is 512 bytes long. A check
  // that counted bytes would refuse it.
  for (std::size_t i = 0; i < client::kDeviceIdChars; ++i) longest_id += "\xC3\xA9";
  const std::string longest_token(client::kMaxTokenBytes, 't');
  fake().script(cloud("link/poll/"),
                reply(200, R"({"device_id":")" + longest_id + R"(","token":")" + longest_token + R"("})"));
  auto kept = c().link_poll(kDeviceCode).wait();
  ASSERT_TRUE(kept) << describe(kept.error());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->device_id, longest_id);
  EXPECT_EQ((*kept)->token, longest_token);
  // The extra x makes 257 characters, the first length to be refused.
  fake().script(cloud("link/poll/"), reply(200, R"({"device_id":")" + longest_id + R"(x","token":"t"})"));
  EXPECT_EQ(outcome(c().link_poll(kDeviceCode).wait()),
            "BadReply: unexpected reply: the device id is longer than 256 characters");
  // An error echoing the device code does not give it away either.
  fake().script(cloud("link/poll/"), reply(400, R"({"detail":"bad code )" + std::string(kDeviceCode) + R"("})"));
  auto r = c().link_poll(kDeviceCode).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "HTTP 400: bad code [redacted]");
}

TEST_P(CloudClientTest, ADecodeErrorQuotesTheRefusedValueCleanedCutAndRedacted) {
  struct Case {
    std::string endpoint;
    std::string body;
    std::string reason;  // what the error says after the URL
  };
  // Large, but still under the one mebibyte a reply may have. The error therefore comes from the
  // decoder and not from the size limit.
  const std::string huge(900'000, 'x');
  // The reason is cut at 200 characters: its lead up to the opening quote takes 22, which leaves
  // 178 of the value. Escape and newline appear in escaped form, and the line separator U+2028 is
  // dropped. Columns count the body as it was received: in the third case 12 characters stand
  // before the value, and the value with its quotes and the full 26-character token takes 33,
  // giving column 45.
  const Case cases[] = {
      {"heartbeat/", R"({"commands":")" + huge + R"("})",
       R"(invalid type: string ")" + std::string(200 - 22, 'x')},
      {"heartbeat/", R"({"commands":"\u001b[2J\n2026-01-01 [error] forged\u2028line"})",
       R"(invalid type: string "\u{1b}[2J\n2026-01-01 [error] forgedline", expected a sequence at line 1 column 60)"},
      {"heartbeat/", R"({"commands":"echo )" + std::string(kToken) + R"("})",
       R"(invalid type: string "echo [redacted]", expected a sequence at line 1 column 45)"},
      {"link/poll/", R"({"device_id":"d","token":"t","account":"code )" + std::string(kDeviceCode) + R"("})",
       R"(invalid type: string "code [redacted]", expected struct Account at line 1 column 68)"},
  };
  for (const auto& cs : cases) {
    fake().script(cloud(cs.endpoint), reply(200, cs.body));
    auto r = cs.endpoint == "heartbeat/" ? c().heartbeat(kToken, payload::Json::object()).wait().error()
                                         : c().link_poll(kDeviceCode).wait().error();
    ASSERT_TRUE(r.as_bad_reply()) << describe(r);
    const std::string shown = r.display();
    // The URL in the message ends with the endpoint and a closing bracket. Searching for that
    // skips the port, which differs from run to run.
    const std::string lead = cs.endpoint + "): ";
    const auto at = shown.find(lead);
    ASSERT_NE(at, std::string::npos) << shown.substr(0, 300);
    EXPECT_EQ(shown.substr(at + lead.size()), cs.reason) << cs.body.substr(0, 80);
  }
}

TEST_P(CloudClientTest, RepliesAreReadWholeUpToOneMebibyte) {
  // Just within the limit: the whole body is read.
  std::string fits = R"({"server_time":")";
  // The opening text is 16 characters long and the closing quote and brace add 2, so the filler is
  // the limit less 18. That is also the length expected of server_time below.
  fits += std::string(kMaxReply - fits.size() - 2, 'x') + R"("})";
  ASSERT_EQ(fits.size(), kMaxReply);
  fake().script(cloud("heartbeat/"), reply(200, fits));
  auto r = c().heartbeat(kToken, payload::Json::object()).wait();
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->server_time->size(), kMaxReply - 18);

  // One byte more: a success is a bad reply, an error loses its code and detail.
  fits.insert(16, "y");
  fake().script(cloud("heartbeat/"), reply(200, fits));
  EXPECT_EQ(outcome(c().heartbeat(kToken, payload::Json::object()).wait()).rfind("BadReply: ", 0), 0u);
  const std::string big_error = R"({"code":"too_big","detail":")" + std::string(kMaxReply, 'z') + R"("})";
  // Retry-After is a header and survives, while the code and detail are lost with the oversized
  // body.
  fake().script(cloud("heartbeat/"), reply(503, big_error, "application/json", {{"Retry-After", "30"}}));
  EXPECT_EQ(outcome(c().heartbeat(kToken, payload::Json::object()).wait()),
            "Status 503 code=(none) detail=(none) retry_after=30");
}

// ---- trust and protocols ----------------------------------------------------------

TEST_F(CloudClientBase, OffersHttp2FirstAndTrustsOnlyItsRoots) {
  FakeBackend fake(*ca_);
  fake.script(cloud("link/start/"), reply(200, kLinkStartBody));
  EXPECT_EQ(outcome(make(fake.url(), ca_->cert_file()).link_start({"d", "o", "v"}).wait()), "ok");
  const auto offers = fake.alpn_offers();
  ASSERT_FALSE(offers.empty());
  // The order matters: in ALPN a client lists its protocols by preference, so h2 has to come
  // first.
  EXPECT_EQ(offers.front(), (std::vector<std::string>{"h2", "http/1.1"}));

  // Without the extra CA the test server is a stranger: refused before any request.
  const auto before = fake.requests().size();
  auto r = make(fake.url(), std::nullopt).link_start({"d", "o", "v"}).wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().as_net()) << describe(r.error());
  EXPECT_EQ(r.error().display().find(fake.url()), std::string::npos);
  EXPECT_EQ(fake.requests().size(), before);
}

// Debian's HTTP/2 server speaks nothing but HTTP/2 over TLS and prints the
// header fields it decodes, marking those sent never indexed.
TEST_F(CloudClientBase, SpeaksHttp2AndNeverIndexesTheToken) {
  kb_test::TempDir dir;
  // Issued for the address the client connects to, as a certificate must match the host as well as
  // lead to a trusted root.
  const auto cert = ca_->issue({"127.0.0.1"}, "h2");
  std::filesystem::create_directories(dir / "htdocs");
  const int port = kb_test::free_port();
  // The server sends the uploaded body back, which makes the request serve as its own reply, and
  // its verbose output goes to a file that the test reads afterwards.
  kb_test::ChildProcess server({kb_test::find_program("nghttpd").string(), "--address=127.0.0.1",
                                "--htdocs=" + (dir / "htdocs").string(), "--echo-upload", "--verbose",
                                std::to_string(port), cert.key_file.string(), cert.cert_file.string()},
                               {{}, dir / "nghttpd.out", false, std::nullopt});
  // The process needs a moment before it listens. Calling straight away could fail with a refused
  // connection.
  ASSERT_TRUE(kb_test::eventually([&] { return accepts(port); }));

  const CloudClient cl = make("https://127.0.0.1:" + std::to_string(port), ca_->cert_file());
  // The echoed body reads as a heartbeat reply.
  const payload::Json body = payload::Json::parse(R"({"server_time":"echoed"})");
  auto r = cl.heartbeat(kToken, body).wait();
  ASSERT_TRUE(r) << describe(r.error()) << kb_test::read_file(dir / "nghttpd.out");
  EXPECT_EQ(r->server_time, "echoed");

  const std::string frames = kb_test::read_file(dir / "nghttpd.out");
  EXPECT_NE(frames.find(":path: /api/v3/broadcaster/cloud/heartbeat/"), std::string::npos) << frames;
  // The word "sensitive" marks a never indexed field. Such a field stays out of the header
  // compression tables, here and at any proxy that passes it on.
  EXPECT_NE(frames.find("sensitive) authorization: Bearer " + std::string(kToken)), std::string::npos) << frames;
}

// ---- time limits ----------------------------------------------------------------

TEST_F(CloudClientBase, NothingListeningIsANetErrorWithoutTheUrl) {
  // A port that was free a moment ago, with no server started on it, so the connection should be
  // refused.
  const int port = kb_test::free_port();
  auto r = make("https://127.0.0.1:" + std::to_string(port), std::nullopt).link_poll(kDeviceCode).wait();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().as_net()) << describe(r.error());
  // Port and address are looked for separately, so that a message naming just one of them fails
  // too.
  EXPECT_EQ(r.error().display().find(std::to_string(port)), std::string::npos) << r.error().display();
  EXPECT_EQ(r.error().display().find("127.0.0.1"), std::string::npos) << r.error().display();
}

TEST_F(CloudClientBase, AServerThatNeverAnswersIsGivenUpAtFifteenSeconds) {
  FakeBackend fake(*ca_);
  fake.hold(cloud("heartbeat/"));
  const auto start = std::chrono::steady_clock::now();
  auto r = make(fake.url(), ca_->cert_file()).heartbeat(kToken, payload::Json::object()).wait();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Let go before the first assertion, as a failing ASSERT leaves the test at once and would skip
  // it.
  fake.release(cloud("heartbeat/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().as_net()) << describe(r.error());
  // Only a lower bound is checked, so a slow machine cannot fail the test by taking longer.
  EXPECT_GE(waited, std::chrono::seconds(15));
  // Exactly one request: a call that ran out of time is not sent again.
  EXPECT_EQ(fake.requests_to(cloud("heartbeat/")).size(), 1u);
}

// ---- fitting the link's run time --------------------------------------------------

// The link's one run-time thread awaits a slow call and stays free meanwhile.
TEST_F(CloudClientBase, CallsAreAwaitedOnACurrentThreadRunTime) {
  FakeBackend fake;
  fake.script(cloud("link/start/"), reply(200, kLinkStartBody));
  // The slow call's reply waits until the ticker has run to its end.
  fake.hold(cloud("link/start/"));
  fake.script(cloud("heartbeat/"), reply(200, "{}"));
  const CloudClient cl = make(fake.url(), std::nullopt);
  auto rt = runtime::Runtime::current_thread("cloud-link");
  ASSERT_TRUE(rt);

  // Lets the slow reply go once the ticker is done; on its own after a
  // minute, so that a client holding the thread fails the test, not hangs it.
  runtime::Event ticked;
  std::thread letting_go([&] {
    (void)ticked.wait_for(std::chrono::seconds(60));
    fake.release(cloud("link/start/"));
  });
  std::atomic<int> ticks{0};
  // Stays at -1 if the coroutine never gets as far as the first reply, which cannot be mistaken
  // for a count.
  int ticks_when_started = -1;
  std::vector<std::string> results;
  // The coroutine reaches its captures through the closure it was called on. That temporary lives
  // until block_on returns, and so for the whole run.
  auto done = rt->block_on([&]() -> asio::awaitable<void> {
    // Runs on the same single thread as the call below. It can advance only while that coroutine
    // is suspended, so its ticks measure whether awaiting the reply gives the thread up.
    auto ticker = rt->handle().spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        // The ticker's own pace: each tick shows the thread was free.
        co_await runtime::sleep_for(std::chrono::milliseconds(20));  // the ticker's pace
        ++ticks;
      }
      ticked.set();
    });
    auto p = cl.link_start({"d", "o", "v"});
    // Awaits the receiver instead of calling wait(), which would block the only thread. settle
    // turns what was received into the same kind of result that wait() gives.
    auto started = client::Pending<client::LinkStart>::settle(co_await runtime::async_recv(p.receiver()));
    // The ticker ran to its end while the reply was on its way.
    ticks_when_started = ticks.load();
    results.push_back(outcome(started));
    auto q = cl.heartbeat(kToken, payload::Json::object());
    auto beat = client::Pending<client::HeartbeatReply>::settle(co_await runtime::async_recv(q.receiver()));
    results.push_back(outcome(beat));
    // The ticker uses variables of the test by reference, so it has to be finished before the run
    // time is left.
    co_await ticker.async_join();
  }());
  // Joined before any further assertion: an early return would destroy a thread that is still
  // joinable, and that ends the whole process.
  letting_go.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  // The reply is released only after the fifth tick, so a smaller number means the wait ended
  // early or by the one-minute fallback.
  EXPECT_EQ(ticks_when_started, 5);
}

TEST_F(CloudClientBase, DroppingTheClientEndsACallUnderWay) {
  FakeBackend fake;
  fake.hold(cloud("unlink/"));
  // Optional so that the client can be destroyed in the middle of the test while the pending call
  // lives on.
  std::optional<CloudClient> cl = make(fake.url(), std::nullopt);
  auto pending = cl->unlink(kToken);
  // Waits until the backend holds the request. Otherwise the client might be dropped before
  // anything was sent, which would be a different case.
  ASSERT_TRUE(kb_test::eventually([&] { return fake.held(cloud("unlink/")) == 1; }));
  cl.reset();
  // The result must arrive although its client is gone: the pending call ends with a Net error
  // instead of waiting for ever. The backend is still holding its reply here, so the end cannot
  // come from the server.
  auto r = pending.wait();
  fake.release(cloud("unlink/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().as_net()) << describe(r.error());
}
