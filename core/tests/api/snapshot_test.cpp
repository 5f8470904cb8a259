/*
 * Pins how a snapshot is written as JSON text and as a tree, and when two snapshots count as
 * equal. The text tests write a record, then parse the result again or search it for fragments, so
 * key order, spelling and nulls are held exactly. The tree test covers what differs there: sorted
 * keys and floats widened to double. The last tests cover equality and the tagged forms of a login
 * outcome.
 */
#include "api/snapshot.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace api = kestrun_broadcaster_core::api;
namespace json = kestrun_broadcaster_core::json;

namespace {

// Gives the root object's keys in text order. A text that does not parse records a failure and
// yields an empty list, so the caller's comparison fails as well.
std::vector<std::string> keys_of(const std::string& text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc) << text;
  std::vector<std::string> keys;
  if (doc) {
    for (const auto& m : doc->root().members()) keys.push_back(m.key);
  }
  return keys;
}

}  // namespace

TEST(Snapshot, EmptySnapshotWritesEveryKeyInOrder) {
  const std::string text = json::to_text(api::Snapshot{});
  EXPECT_GOLDEN("snapshot_empty.json", text);

  const std::vector<std::string> expected = {
      "appVersion",  "loggedIn",       "radio",      "deviceId",      "deviceName",     "backend",
      "role",        "localStop",      "desiredRev", "appliedRev",    "gainDb",         "transition",
      "input",       "sinks",          "streams",    "targets",       "title",          "configVersion",
      "updateRequired", "lastError",   "goOnAirBlocker", "busy",      "pinnedInput",    "warnings",
      "devInputs",   "loudness",       "mode",       "profiles",      "sending",        "notSendingReason",
      "channel",     "channels",       "channelPending"};
  EXPECT_EQ(keys_of(text), expected);

  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  // An unset optional is written as null, not left out. The ASSERT on find() stops the test before
  // a missing key is dereferenced.
  for (const char* k : {"radio", "deviceId", "transition", "configVersion", "lastError", "goOnAirBlocker",
                        "pinnedInput", "mode", "notSendingReason", "channel", "channelPending"}) {
    ASSERT_NE(doc->root().find(k), nullptr) << k;
    EXPECT_TRUE(doc->root().find(k)->is_null()) << k;
  }
  for (const char* k : {"sinks", "streams", "targets", "warnings", "profiles", "channels"}) {
    ASSERT_NE(doc->root().find(k), nullptr) << k;
    EXPECT_TRUE(doc->root().find(k)->is_array() && doc->root().find(k)->items().empty()) << k;
  }
}

TEST(Snapshot, NestedRecordsUseTheirOwnForms) {
  api::Snapshot s;
  s.app_version = "0.1.0";
  s.logged_in = true;
  s.radio = api::RadioRef{"ona", "Ona FM"};
  s.device_id = "d-1";
  s.role = api::Role::OnAir;
  s.desired_rev = (1ULL << 53) + 1;  // not representable as a double
  // The largest 64-bit unsigned value; a writer passing it through a signed type would print -1.
  s.applied_rev = 18446744073709551615ULL;
  s.gain_db = -3.5f;
  s.transition = api::TransitionStatus{"t-9", api::TransitionState::Requested, api::TransitionPart::Take};
  s.last_error = api::CoreError::no_config();
  s.go_on_air_blocker = api::Blocker::NoStreams;
  s.not_sending_reason = api::Blocker::SourcePasswordUnavailable;
  s.mode = api::Mode::Kestrun;
  s.warnings.push_back({api::WarningCode::SecretsFile, "file only"});
  s.channel = api::ChannelRef{"main", "Main"};
  s.channels = {api::ChannelRef{"main", "Main"}, api::ChannelRef{"two", ""}};
  s.channel_pending = "two";

  const std::string text = json::to_text(s);
  auto contains = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // Fragments that span several keys pin their order too. 2^53 + 1 must come out as
  // 9007199254740993; through a double it would end in 992.
  EXPECT_TRUE(contains(R"("desiredRev":9007199254740993,"appliedRev":18446744073709551615,"gainDb":-3.5,)")) << text;
  // An error without a text is the single key "code", never a null detail.
  EXPECT_TRUE(contains(R"("lastError":{"code":"no_config"},"goOnAirBlocker":"no_streams",)")) << text;
  EXPECT_TRUE(contains(R"("role":"on_air",)")) << text;
  EXPECT_TRUE(contains(R"("mode":"kestrun",)")) << text;
  EXPECT_TRUE(contains(R"("notSendingReason":"source_password_unavailable",)")) << text;
  EXPECT_TRUE(contains(R"("warnings":[{"code":"secrets_file","detail":"file only"}],)")) << text;
  // The closing brace in the fragment shows that this is the last key.
  EXPECT_TRUE(contains(R"("channelPending":"two"})")) << text;
  EXPECT_EQ(keys_of(text).size(), 33u);
}

TEST(Snapshot, ValueFormSortsKeysAndWidensFloats) {
  api::Snapshot s;
  s.gain_db = 0.1f;
  s.loudness.target_lufs = std::numeric_limits<float>::quiet_NaN();
  s.last_error = api::CoreError::storage("disk full");
  s.desired_rev = (1ULL << 53) + 1;
  const auto tree = json::to_tree(s);
  EXPECT_EQ(tree.size(), 33u);
  // Keys sort by byte, so "appVersion" precedes "appliedRev": 'V' is 0x56, 'l' is 0x6c.
  EXPECT_EQ(tree.begin().key(), "appVersion");
  // The exact double value of 0.1f; going through the short text 0.1 would give a different
  // double.
  EXPECT_EQ(tree.at("gainDb").get<double>(), 0.10000000149011612);
  EXPECT_TRUE(tree.at("loudness").at("targetLufs").is_null());
  EXPECT_EQ(tree.at("lastError").dump(), R"({"code":"storage","detail":"disk full"})");
  EXPECT_EQ(tree.at("desiredRev").get<std::uint64_t>(), (1ULL << 53) + 1);
  EXPECT_TRUE(tree.at("radio").is_null());
  EXPECT_TRUE(tree.at("sinks").is_array());
}

TEST(Snapshot, EqualityDecidesWhatIsPublished) {
  api::Snapshot a;
  a.sinks.resize(2);
  api::Snapshot b = a;
  EXPECT_EQ(a, b);

  // Changing the second sink shows that the comparison reaches into list elements.
  b.sinks[1].bytes_sent = 1;
  EXPECT_NE(a, b);

  b = a;
  b.last_error = api::CoreError::no_config();
  EXPECT_NE(a, b);
  a.last_error = api::CoreError::no_config();
  EXPECT_EQ(a, b);

  // Floats numerically: a NaN always counts as a change, -0.0 does not.
  b = a;
  // Equal because the default gain is zero and 0.0 == -0.0.
  b.gain_db = -0.0f;
  EXPECT_EQ(a, b);
  b.gain_db = std::numeric_limits<float>::quiet_NaN();
  // Comparing an object with itself also rules out a shortcut by address.
  EXPECT_NE(b, b);
  b = a;
  b.loudness.max_gain_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(b, b);

  b = a;
  b.mode = api::Mode::Standalone;
  EXPECT_NE(a, b);
  b = a;
  // An empty text is a value, so it differs from the unset option in a.
  b.channel_pending = "";
  EXPECT_NE(a, b);
}

TEST(LoginOutcome, WritesTheKindFirst) {
  EXPECT_EQ(json::to_text(api::LoginOutcome::logged_in(api::RadioRef{"ona", "Ona FM"}, "dev-7")),
            R"({"kind":"loggedIn","radio":{"codename":"ona","name":"Ona FM"},"deviceId":"dev-7"})");
  // The radios keep the order given, "b" before "a"; nothing sorts them.
  EXPECT_EQ(json::to_text(api::LoginOutcome::choose_radio({api::RadioRef{"b", "B"}, api::RadioRef{"a", "A"}})),
            R"({"kind":"chooseRadio","radios":[{"codename":"b","name":"B"},{"codename":"a","name":"A"}]})");
  EXPECT_EQ(json::to_text(api::LoginOutcome::choose_radio({})), R"({"kind":"chooseRadio","radios":[]})");
}
