// The services' HTTP client against a recording loopback server.
#include "webclient/web_client.hpp"

#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

namespace wc = kestrun_broadcaster_app::webclient;

// Runs the blocking GET and POST calls against a loopback server and checks both the outcome and
// what the server recorded. Each request test scripts or holds a path, builds a client here, and
// makes its calls on the test's own thread. An outcome holds a response whenever a whole reply
// arrives, even a 404; an error stands for a failed transfer, an unusable URL or a body over the
// cap. The defaults allow 5 seconds in total and a body of 1 << 20 = 1,048,576 bytes, and tests of
// a limit pass a smaller one.
wc::WebClient web_client_for_test(std::chrono::milliseconds total = std::chrono::seconds(5),
                                  std::size_t max_body = std::size_t{1} << 20) {
  wc::Options options;
  options.thread_name = "test-http";
  options.user_agent = "KbTest/1.0 (linux)";
  options.total = total;
  options.max_body = max_body;
  auto client = wc::WebClient::create(options);
  EXPECT_TRUE(client) << client.error();
  return std::move(client).value();
}

TEST(WebClient, GetSendsTheUserAgentAndReadsTheReply) {
  kb_test::FakeBackend server;
  server.script("/latest.json", {200, R"({"version":"1.0.0"})"});
  auto client = web_client_for_test();
  auto outcome = client.get_blocking(server.url() + "/latest.json");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome.value().status, 200);
  EXPECT_EQ(outcome.value().body, R"({"version":"1.0.0"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/latest.json");
  EXPECT_EQ(requests[0].header("user-agent"), "KbTest/1.0 (linux)");
}

// Any reply text is optional: a 201 with an empty body still counts as a success.
TEST(WebClient, PostsJson) {
  kb_test::FakeBackend server;
  server.script("/api/send", {201, ""});
  auto client = web_client_for_test();
  auto outcome = client.post_json_blocking(server.url() + "/api/send", R"({"a":1})");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome.value().success());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

// A status without a standard phrase, such as 599, gives just the number, with no trailing space.
TEST(WebClient, StatusTextCarriesTheStandardReasonPhrase) {
  struct Case {
    long status;
    const char* text;
  };
  for (const Case& c : {Case{404, "HTTP 404 Not Found"}, Case{500, "HTTP 500 Internal Server Error"},
                        Case{203, "HTTP 203 Non-Authoritative Information"}, Case{599, "HTTP 599"}}) {
    wc::Response r;
    r.status = c.status;
    EXPECT_EQ(r.status_error(), c.text);
  }
  kb_test::FakeBackend server;
  auto client = web_client_for_test();
  // This path was not scripted and the server answers 404. The call still yields a response, so
  // callers have to check success() as well as the outcome.
  auto outcome = client.get_blocking(server.url() + "/nothing-here");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome.value().success());
  EXPECT_EQ(outcome.value().status_error(), "HTTP 404 Not Found");
}

// The cap is inclusive: with a limit of 1024, a body of 1024 bytes passes and one of 4096 fails as
// a whole instead of being cut short. The same client makes both calls, so a refused body must not
// spoil the next request.
TEST(WebClient, ABodyOverTheCapIsUndecodable) {
  kb_test::FakeBackend server;
  server.script("/big", {200, std::string(4096, 'x')});
  server.script("/fits", {200, std::string(1024, 'x')});
  auto client = web_client_for_test(std::chrono::seconds(5), 1024);
  auto big = client.get_blocking(server.url() + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), wc::kUndecodableBody);
  auto fits = client.get_blocking(server.url() + "/fits");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits.value().body.size(), 1024u);
}

TEST(WebClient, TransportFailuresGiveTheLibrarysText) {
  auto client = web_client_for_test(std::chrono::milliseconds(300));
  kb_test::FakeBackend server;
  server.hold("/slow");
  const auto started = std::chrono::steady_clock::now();
  auto slow = client.get_blocking(server.url() + "/slow");
  // Released before the assertions, because a failing ASSERT leaves the test at once and would
  // skip it.
  server.release("/slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().rfind("error sending request: Timeout", 0), 0u) << slow.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  // Fails before anything is sent, which the prefix "error building request" tells apart from a
  // transfer error. Just the prefix is compared, as the rest is the library's own wording.
  auto bad = client.get_blocking("not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("error building request: ", 0), 0u) << bad.error();
}

}  // namespace
