/*
 * Pins how the cloud client reads replies, error bodies and Retry-After values, and how it writes
 * its requests. Reply readers are strict: a missing required member, a wrong type, a duplicate of
 * a known key or trailing text fails the whole body, while unknown members are skipped. Error
 * bodies are read leniently, with an empty record standing for anything unreadable. Retry-After
 * gives a number of seconds or nothing.
 */
#include "records/wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace client = kestrun_broadcaster_cloud::client;

namespace {

// Reduces a typed result to "ok" or "fails", dropping the value and the error text, so that one
// table can hold rows for different record types.
template <typename T>
std::string read_as(const std::string& body) {
  auto r = client::read_reply<T>(body);
  if (!r) return "fails";
  return "ok";
}

}  // namespace

TEST(CloudWireReaders, DefaultsAndAbsentValues) {
  // These three strings are the least a LinkStart may hold; the lifetime and the interval fall
  // back to 900 and 5.
  auto start = client::read_reply<client::LinkStart>(R"({"device_code":"d","user_code":"u","verification_url":"v"})");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->expires_in, 900);
  EXPECT_EQ(start->interval, 5);
  EXPECT_EQ(start->verification_url_complete, std::nullopt);

  // The reader checks types and not ranges: a negative lifetime and a fractional interval come
  // through unchanged, so limits are up to the code that uses them. 0.25 has an exact binary form,
  // which makes the equality check reliable. The unknown member is skipped together with its
  // nested content.
  auto odd = client::read_reply<client::LinkStart>(
      R"({"device_code":"d","user_code":"u","verification_url":"v","verification_url_complete":null,)"
      R"("expires_in":-3,"interval":0.25,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->expires_in, -3);
  EXPECT_EQ(odd->interval, 0.25);

  // White space around the body is allowed, and an empty object reads the same as a
  // default-constructed reply.
  auto beat = client::read_reply<client::HeartbeatReply>(" {} \n");
  ASSERT_TRUE(beat) << beat.error();
  EXPECT_EQ(*beat, client::HeartbeatReply{});

  // A missing account reads as an account without an email, so callers can reach account.email
  // without checking for the account first.
  auto linked = client::read_reply<client::Linked>(R"({"device_id":"d","token":"t"})");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->account.email, std::nullopt);
  auto with_email = client::read_reply<client::Linked>(R"({"device_id":"d","token":"t","account":{"email":"a@b"}})");
  ASSERT_TRUE(with_email);
  EXPECT_EQ(with_email->account.email, "a@b");

  // Commands keep the order they were sent in: "b" stays ahead of "a". Members the record does not
  // hold, such as args, are skipped, and 1e3 is accepted as the number 1000.
  auto commands = client::read_reply<client::HeartbeatReply>(
      R"({"commands":[{"id":"b","type":"stop"},{"id":"a","type":"go_on_air","args":{}}],"next_heartbeat_s":1e3,"server_time":null})");
  ASSERT_TRUE(commands) << commands.error();
  // Guards the two index accesses below.
  ASSERT_EQ(commands->commands.size(), 2u);
  EXPECT_EQ(commands->commands[0], (client::Command{"b", "stop"}));
  EXPECT_EQ(commands->commands[1], (client::Command{"a", "go_on_air"}));
  EXPECT_EQ(commands->next_heartbeat_s, 1000.0);
}

TEST(CloudWireReaders, AcceptOrRejectTable) {
  struct Case {
    const char* record;
    std::string body;
    const char* expected;
  };
  // The required members without their braces, so a row can add a member before the closing brace
  // or text after it.
  const std::string start = R"("device_code":"d","user_code":"u","verification_url":"v")";
  // Absent and null are different things here: a missing interval takes its default, but a null
  // one fails. next_heartbeat_s and email do accept null. One bad command fails the whole reply,
  // even behind a valid one, so a partly read command list is not returned.
  const Case cases[] = {
      {"LinkStart", "{" + start + R"(,"interval":null})", "fails"},
      {"LinkStart", "{" + start + R"(,"expires_in":null})", "fails"},
      {"LinkStart", "{" + start + R"(,"expires_in":"900"})", "fails"},
      {"LinkStart", R"({"device_code":"d","user_code":"u"})", "fails"},
      {"LinkStart", R"({"device_code":null,"user_code":"u","verification_url":"v"})", "fails"},
      {"LinkStart", "{" + start + R"(,"device_code":"again"})", "fails"},
      {"LinkStart", "{" + start + "} x", "fails"},
      {"LinkStart", "{" + start + "}{}", "fails"},
      {"LinkStart", "\t{" + start + "}\r\n ", "ok"},
      {"Linked", R"({"device_id":"d","token":"t","account":null})", "fails"},
      {"Linked", R"({"device_id":"d","token":"t","account":{}})", "ok"},
      {"Linked", R"({"device_id":"d","token":"t","account":{"email":null}})", "ok"},
      {"Linked", R"({"device_id":"d","token":"t","account":{"email":5}})", "fails"},
      {"Linked", R"({"device_id":"d","token":null})", "fails"},
      {"Linked", R"({"device_id":"d"})", "fails"},
      {"HeartbeatReply", R"({"commands":null})", "fails"},
      {"HeartbeatReply", R"({"commands":[{"id":"c"}]})", "fails"},
      {"HeartbeatReply", R"({"commands":[{"id":7,"type":"stop"}]})", "fails"},
      {"HeartbeatReply", R"({"commands":[{"id":"c","type":"stop","id":"d"}]})", "fails"},
      {"HeartbeatReply", R"({"commands":[{"id":"c","type":"stop"},null]})", "fails"},
      {"HeartbeatReply", R"({"commands":{}})", "fails"},
      {"HeartbeatReply", R"({"next_heartbeat_s":"60"})", "fails"},
      {"HeartbeatReply", R"({"next_heartbeat_s":null,"commands":[]})", "ok"},
      {"HeartbeatReply", R"({"next_heartbeat_s":-1e300})", "ok"},
      {"HeartbeatReply", "", "fails"},
      {"HeartbeatReply", "null", "fails"},
      {"HeartbeatReply", "\"{}\"", "fails"},
  };
  for (const auto& c : cases) {
    const std::string record = c.record;
    // The type must be fixed at compile time, so the name selects the instantiation. A misspelt
    // name leaves this empty, which equals neither "ok" nor "fails" and so fails its row.
    std::string got;
    if (record == "LinkStart") got = read_as<client::LinkStart>(c.body);
    if (record == "Linked") got = read_as<client::Linked>(c.body);
    if (record == "HeartbeatReply") got = read_as<client::HeartbeatReply>(c.body);
    EXPECT_EQ(got, c.expected) << record << " " << c.body;
  }
}

TEST(CloudWireReaders, ErrorBodiesNeverFail) {
  // Either member may be missing without losing the other.
  EXPECT_EQ(client::read_error_body(R"({"code":"c","detail":"d","x":1})"), (client::ErrorBody{"c", "d"}));
  EXPECT_EQ(client::read_error_body(R"({"detail":"d"})"), (client::ErrorBody{std::nullopt, "d"}));
  // One fault discards everything: the body with "x" after the object gives no code, although "c"
  // could have been read. A caller already handling a failed request thus has no second failure to
  // deal with.
  for (const std::string body : {"", "<html></html>", "[]", R"({"code":1})", R"({"code":"a","code":"b"})",
                                 R"({"code":"c"} x)", "null"}) {
    EXPECT_EQ(client::read_error_body(body), client::ErrorBody{}) << body;
  }
}

TEST(CloudWireRequests, AreCompactInTheirKeyOrder) {
  namespace json = kestrun_broadcaster_core::json;
  // The quotes in the device name must come out escaped, or the name would end the JSON string
  // early.
  EXPECT_EQ(json::to_text(client::LinkStartRequest{"Studio \"A\"", "linux", "1.4.0"}),
            R"({"device_name":"Studio \"A\"","os":"linux","app_version":"1.4.0"})");
  EXPECT_EQ(json::to_text(client::LinkPollRequest{"dc"}), R"({"device_code":"dc"})");
}

TEST(CloudRetryAfter, WholeSecondsOnly) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  // Spaces and tabs around the value, one leading plus and leading zeros are accepted; what
  // remains must be digits alone. 18446744073709551615 is the largest 64-bit value, and one more
  // gives no value instead of wrapping to 0. The date form of the header gives none either. The
  // \x7f literal is split because the escape would otherwise take in the 5, and the last row ends
  // in a UTF-8 no-break space, which is not trimmed.
  const Case cases[] = {
      {"120", 120},
      {" 120 ", 120},
      {"\t9\t", 9},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {std::string("1\x01"), std::nullopt},
      {std::string("\x7f" "5"), std::nullopt},
      {"5\xc2\xa0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(client::parse_retry_after(c.value), c.seconds) << "'" << c.value << "'";
}

