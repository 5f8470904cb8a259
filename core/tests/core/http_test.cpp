// The core's HTTP client for title updates: it offers only HTTP/1.1 in the
// TLS hello, trusts the core's store, and keeps URLs out of its errors.

#include "core/http.hpp"
#include "icecast/tls.hpp"
#include "support/fake_backend.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kb_core_test {
namespace {

namespace kb = kestrun_broadcaster_core;
using namespace std::chrono_literals;

// The server's certificate comes from the test CA and the client's context is built from that CA's
// file, so the handshake can succeed only because the given store is used.
TEST(CoreHttp, OffersOnlyHttp11AndTrustsTheCoresStore) {
  kb_test::TestCa ca;
  kb_test::FakeBackend server(ca);
  auto tls = kb::icecast::tls::TlsContext::create(ca.cert_file());
  ASSERT_TRUE(tls) << tls.error();
  auto http = kb::core::HttpClient::create("KestrunBroadcaster/1.4.0", *tls);
  ASSERT_TRUE(http) << http.error();
  auto reply = http->get(server.url() + "/admin/metadata?mode=updinfo", "Basic c291cmNlOnB3", 5s);
  ASSERT_TRUE(reply) << reply.error();
  // The fake has nothing at this path, and that is enough: a 404 is an HTTP reply, so TLS and the
  // request both went through.
  EXPECT_EQ(reply->status, 404);
  // Comparing the whole list also fails on a second protocol such as h2 beside http/1.1, and on a
  // second hello.
  ASSERT_EQ(server.alpn_offers(), (std::vector<std::vector<std::string>>{{"http/1.1"}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "KestrunBroadcaster/1.4.0");
  EXPECT_EQ(requests[0].header("authorization"), "Basic c291cmNlOnB3");
}

// With no CA file the context does not know the test CA, so the request must fail. The query
// carries a recognisable value, and the error is searched for it and for the host.
TEST(CoreHttp, AServerOutsideTheStoreIsRefusedWithoutNamingTheUrl) {
  kb_test::TestCa ca;
  kb_test::FakeBackend server(ca);
  auto tls = kb::icecast::tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(tls);
  auto http = kb::core::HttpClient::create("KestrunBroadcaster/1.4.0", *tls);
  ASSERT_TRUE(http);
  auto refused = http->get(server.url() + "/admin/metadata?pass=hunter2", "", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("hunter2"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();
}

TEST(CoreHttp, PlainHttpWorksAndAControlCharacterInTheUserAgentIsRefused) {
  kb_test::FakeBackend plain;
  auto tls = kb::icecast::tls::TlsContext::create(std::nullopt);
  ASSERT_TRUE(tls);
  auto http = kb::core::HttpClient::create("KestrunBroadcaster/1.4.0", *tls);
  ASSERT_TRUE(http);
  plain.script("x/", kb_test::ScriptedReply{200, "OK", "text/plain"});
  auto ok = http->get(plain.url() + "/api/v3/broadcaster/x/", "", 5s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "OK");
  // A line break in the user agent would end its header line early, so create() refuses it before
  // any request can be made.
  EXPECT_FALSE(kb::core::HttpClient::create("Kestrun\nBroadcaster", *tls));
}

}  // namespace
}  // namespace kb_core_test
