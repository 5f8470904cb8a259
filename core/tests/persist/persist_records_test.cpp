// The backend's records and the role state as "state.json" keeps them: the
// device configuration's reading rules, the role keys flattened into the file
// and read from its buffered tree, and their round trips.

#include "persist_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = kestrun_broadcaster_core::json;
namespace role = kestrun_broadcaster_core::role;
namespace api = kb_persist::api;
namespace backend = kb_persist::backend;
namespace persist = kb_persist::persist;
using persist::PersistedState;

// Reduces a read to "ok" or its error text, for use in the case tables.
template <typename T>
std::string outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// Goes through `PersistedState` and not the plain record reader, because the role keys take
// another route there: they are read from a buffered tree.
std::string state_outcome(std::string_view text) {
  auto r = PersistedState::from_bytes(text);
  return r ? std::string("ok") : r.error().to_string();
}

// The smallest text that reads: leaving out the version, the source or its user name is an error
// in the cases below.
constexpr std::string_view kMinimalConfig =
    R"({"config_version":"v1","radio":{"codename":"r"},"source":{"username":"u"}})";

// Replaces the closing brace by a comma, the extra member and a new brace. The minimal text is 74
// characters long, so the extra part starts at column 75: `"streams":null` then ends at column 88,
// the column its case expects.
std::string config_with(std::string_view extra) {
  std::string s(kMinimalConfig);
  s.pop_back();
  return s + "," + std::string(extra) + "}";
}

// ---- device configuration ---------------------------------------------------------

TEST(PersistRecords, DeviceConfigDefaultsOfAMinimalReply) {
  auto c = json::from_text<backend::DeviceConfig>(kMinimalConfig);
  ASSERT_TRUE(c) << c.error().to_string();
  // An absent password reads as an empty string and is no error.
  EXPECT_EQ(c->source, (backend::SourceCreds{"u", ""}));
  EXPECT_TRUE(c->streams.empty());
  EXPECT_TRUE(c->targets.empty());
  EXPECT_EQ(c->audio, (backend::AudioWire{44100, 2}));
  EXPECT_TRUE(c->metadata.programme_fallback);
  EXPECT_FALSE(c->min_app_version);
  EXPECT_FALSE(c->channel);
  EXPECT_TRUE(c->channels.empty());

  auto s = json::from_text<backend::StreamWire>(R"({"id":-5,"mount":"/m","bitrate":128})");
  ASSERT_TRUE(s);
  // The id may be negative. The three members left out of the text come out as an empty string,
  // "mp3" and true.
  EXPECT_EQ(*s, (backend::StreamWire{-5, "", "/m", 128, "mp3", true}));
}

// Null is not the same as absent: `streams` and `supported` have defaults but refuse null, while
// the optional `min_app_version` and `channel` take it. Unknown keys such as "later" are passed
// over.
TEST(PersistRecords, DeviceConfigReadingRules) {
  struct Case {
    std::string text;
    std::string_view outcome;
  };
  // A missing field is reported at the closing brace of the object that lacks it, so the absent
  // user name gives column 72, inside the outer object. Integers are strict: 48000.0 is refused
  // despite its whole value, and 4294967296 is 2^32, one more than a u32 holds.
  const Case cases[] = {
      {R"({"radio":{"codename":"r"},"source":{"username":"u"}})", "missing field `config_version` at line 1 column 52"},
      {R"({"config_version":"v","radio":{"codename":"r"}})", "missing field `source` at line 1 column 47"},
      {R"({"config_version":"v","radio":{"codename":"r"},"source":{"password":"p"}})",
       "missing field `username` at line 1 column 72"},
      {R"({"config_version":"v","radio":{"codename":"r"},"source":{"username":"u","password":"p","password":"q"}})",
       "duplicate field `password` at line 1 column 97"},
      {config_with(R"("audio":{})"), "ok"},
      {config_with(R"("audio":{"sample_rate":48000.0})"),
       "invalid type: floating point `48000.0`, expected u32 at line 1 column 104"},
      {config_with(R"("audio":{"channels":70000})"), "invalid value: integer `70000`, expected u16 at line 1 column 99"},
      {config_with(R"("streams":null)"), "invalid type: null, expected a sequence at line 1 column 88"},
      {config_with(R"("streams":[{"id":1,"bitrate":128}])"), "missing field `mount` at line 1 column 107"},
      {config_with(R"("streams":[{"id":1,"mount":"/m","bitrate":-128}])"),
       "invalid value: integer `-128`, expected u32 at line 1 column 120"},
      {config_with(R"("streams":[{"id":1,"mount":"/m","bitrate":4294967296}])"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 126"},
      {config_with(R"("streams":[{"id":1,"mount":"/m","bitrate":1,"supported":null}])"),
       "invalid type: null, expected a boolean at line 1 column 134"},
      {config_with(R"("min_app_version":null,"channel":null,"later":{"x":[1]})"), "ok"},
      {config_with(R"("metadata":{"programme_fallback":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 108"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<backend::DeviceConfig>(c.text), c.outcome) << c.text;
}

// The password is read from a reply but written neither to text nor to a tree. A configuration
// read back from this text therefore has an empty one.
TEST(PersistRecords, DeviceConfigIsWrittenWithoutThePassword) {
  backend::DeviceConfig c;
  c.config_version = "v";
  c.radio = api::RadioRef{"r", "R"};
  c.source = backend::SourceCreds{"u", kb_persist::kSourcePassword};
  EXPECT_EQ(json::to_text(c),
            R"({"config_version":"v","radio":{"codename":"r","name":"R"},"source":{"username":"u"},"streams":[],)"
            R"("targets":[],"audio":{"sample_rate":44100,"channels":2},"metadata":{"programme_fallback":true},)"
            R"("min_app_version":null,"channel":null,"channels":[]})");
  EXPECT_EQ(json::to_tree(c).dump().find("password"), std::string::npos);
}

// ---- handover, desired state, acknowledgement -------------------------------------

TEST(PersistRecords, HandoverAndDesiredStateFromReplies) {
  auto t = json::from_text<backend::Transition>(R"({"id":"t","state":"paused","your_part":"watch"})");
  ASSERT_TRUE(t);
  // Words this side does not know still read: "paused" becomes `Unknown` and "watch" becomes
  // `Other`, so a reply with a newer state does not fail as a whole.
  EXPECT_EQ(*t, (backend::Transition{"t", api::TransitionState::Unknown, api::TransitionPart::Other}));
  t = json::from_text<backend::Transition>(R"({"id":"t","state":"requested"})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->your_part);

  auto d = json::from_text<backend::Desired>(R"({"gain_db":-3,"input_device":null})");
  ASSERT_TRUE(d);
  // The absent role falls back to standby, and the integer -3 is accepted as a float.
  EXPECT_EQ(*d, (backend::Desired{api::Role::Standby, -3.0f, std::nullopt}));

  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Tolerance covers unknown words only. The id and the state must be present, and a null state is
  // refused at its first character, column 19.
  const Case transitions[] = {
      {R"({"state":"requested"})", "missing field `id` at line 1 column 21"},
      {R"({"id":"t"})", "missing field `state` at line 1 column 10"},
      {R"({"id":"t","state":null})", "expected value at line 1 column 19"},
  };
  for (const auto& c : transitions) EXPECT_EQ(outcome<backend::Transition>(c.text), c.outcome) << c.text;
  // Roles and acknowledgement states have no catch-all, so an unknown word is an error that lists
  // the accepted ones.
  EXPECT_EQ(outcome<backend::Desired>(R"({"role":"live"})"),
            "unknown variant `live`, expected `on_air` or `standby` at line 1 column 14");
  EXPECT_EQ(outcome<backend::TransitionAck>(R"({"id":"t","state":"pending"})"),
            "unknown variant `pending`, expected `released` or `connected` at line 1 column 27");
  EXPECT_EQ(outcome<backend::TransitionAck>(R"({"id":"t","state":"connected"})"), "ok");

  EXPECT_EQ(json::to_text(backend::TransitionAck{"t", backend::AckState::Released}), R"({"id":"t","state":"released"})");
  EXPECT_EQ(json::variant_name(backend::AckState::Connected), "Connected");
  // The empty input device is written as null, not left out.
  EXPECT_EQ(json::to_text(backend::Desired{api::Role::OnAir, -6.0f, std::nullopt}),
            R"({"role":"on_air","gain_db":-6.0,"input_device":null})");
}

// ---- the role keys in "state.json" ------------------------------------------------

TEST(PersistRecords, RoleKeysAreReadFromTheBufferedTree) {
  // A failed read is reported with its text and gives the default state, so the comparisons after
  // it still run.
  const auto read_role = [](std::string_view text) {
    auto r = PersistedState::from_bytes(text);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r ? r->role_state : role::RoleState{};
  };
  EXPECT_EQ(read_role("{}"), role::RoleState{});
  // An empty object passes for the unit value here, next to the usual null in the following check,
  // because these keys are read from a buffered tree. The same holds for a role nested in
  // `desired`.
  EXPECT_EQ(read_role(R"({"role": {"standby": {}}})").role, api::Role::Standby);
  EXPECT_EQ(read_role(R"({"role": {"on_air": null}})").role, api::Role::OnAir);
  EXPECT_EQ(read_role(R"({"role": "on_air", "unheard_of": 3})").role, api::Role::OnAir);
  EXPECT_EQ(read_role(R"({"desired": {"role": {"on_air": {}}}})").desired,
            (backend::Desired{api::Role::OnAir, 0.0f, std::nullopt}));

  const auto unknown = read_role(R"({"transition": {"id": "t", "state": {"paused": {}}, "your_part": "watch"}})");
  EXPECT_EQ(unknown.transition, (backend::Transition{"t", api::TransitionState::Unknown, api::TransitionPart::Other}));
  // Writing the state back stores the catch-all names "unknown" and "other"; the words originally
  // received are not kept.
  PersistedState s;
  s.role_state = unknown;
  const auto text = *s.to_bytes();
  EXPECT_NE(text.find("\"state\": \"unknown\",\n    \"your_part\": \"other\""), std::string::npos) << text;

  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // The flattened keys are converted after the whole object has been buffered, so an error carries
  // the position of the file's last brace and not of the value: in `{"role": 5}` that is column
  // 11, though the 5 stands at column 10. The same goes for faults in nested objects, such as the
  // missing `id`.
  const Case cases[] = {
      {R"({"role": 5})", "invalid type: integer `5`, expected string or map at line 1 column 11"},
      {R"({"role": {}})", "invalid value: map, expected map with a single key at line 1 column 12"},
      {R"({"role": {"on_air": 1}})", "invalid type: integer `1`, expected unit at line 1 column 23"},
      {R"({"role": null})", "invalid type: null, expected string or map at line 1 column 14"},
      {R"({"local_stop": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {R"({"desired_rev": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"executed_commands": null})", "invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"executed_commands": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"transition": {"state": "requested"}})", "missing field `id` at line 1 column 38"},
      {R"({"transition_ack": {"id": "t", "state": "pending"}})",
       "unknown variant `pending`, expected `released` or `connected` at line 1 column 51"},
      {R"({"desired": {"role": "live"}})", "unknown variant `live`, expected `on_air` or `standby` at line 1 column 29"},
      {R"({"role": "standby", "gain_db": 1, "role": "on_air"})", "duplicate field `role` at line 1 column 51"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_outcome(c.text), c.outcome) << c.text;
}

// Takes a filled state, one in the middle of a handover and an empty one through three forms. A
// field that is written but not read back, or the reverse, shows up as a difference.
TEST(PersistRecords, RoleStateRoundTrips) {
  const auto full = kb_persist::full_state().role_state;
  role::RoleState waiting;
  waiting.role = api::Role::Standby;
  waiting.local_stop = true;
  waiting.desired = backend::Desired{api::Role::Standby, 0.25f, std::nullopt};
  // The largest 64-bit value would be rounded if it passed through a double on the way.
  waiting.desired_rev = UINT64_MAX;
  // Leaves `your_part` empty, so an absent optional inside a nested record makes the trip too.
  waiting.transition = backend::Transition{"t-2", api::TransitionState::Requested, std::nullopt};
  waiting.transition_ack = backend::TransitionAck{"t-2", backend::AckState::Released};

  for (const auto& r : {full, waiting, role::RoleState{}}) {
    // On its own, in both text forms...
    EXPECT_EQ(*json::from_text<role::RoleState>(json::to_text(r)), r);
    EXPECT_EQ(*json::from_text<role::RoleState>(json::to_pretty(r)), r);
    // ...and flattened into the state file.
    PersistedState s;
    // Only the role part is set; the rest stays at its defaults, which have to survive writing and
    // reading beside the flattened keys.
    s.role_state = r;
    auto back = PersistedState::from_bytes(*s.to_bytes());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->role_state, r);
  }
}

}  // namespace
