/*
 * Pins how the application's error values look from outside and how an HTTP client's error turns
 * into one. The JSON, display and debug forms are checked first, mostly through tables laid out in
 * the order of `Kind`. The conversion tests then feed `backend::ApiError` values through
 * `CoreError::from` and `to_core_error` and compare the whole result, so a wrong kind fails as
 * surely as a wrong text. Blockers come last and are tied to the error kinds by their shared code
 * string. The tests share no state and can run in any order.
 */
#include "api/error.hpp"
#include "backend/api_error.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
namespace backend = kestrun_broadcaster_core::backend;
namespace json = kestrun_broadcaster_core::json;

using Kind = api::CoreError::Kind;

namespace {

// Builds the errors by casting 0 to `kKindCount` - 1 to `Kind`, which works only while the
// enumerators are contiguous and start at 0. The same text goes to each kind, and `make` drops it
// where the kind carries none.
std::vector<api::CoreError> every_variant(const std::string& text) {
  std::vector<api::CoreError> out;
  for (std::size_t i = 0; i < api::CoreError::kKindCount; ++i) out.push_back(api::CoreError::make(static_cast<Kind>(i), text));
  return out;
}

// Gives failure messages a readable form of the error; `DebugForm` pins the format itself.
std::string describe(const api::CoreError& e) { return e.debug(); }

}  // namespace

TEST(CoreErrors, JsonFormOfEveryVariant) {
  // One line per variant in declaration order; the text variants carry a text
  // that needs escaping, the others drop it and have no "detail" key.
  std::string lines;
  // The quotes and the newline inside the text must come out escaped. An unescaped newline would
  // split one error over two lines of the golden file, which holds one JSON object per line.
  for (const auto& e : every_variant("disk \"full\"\n")) lines += e.to_json() + "\n";
  EXPECT_GOLDEN("core_errors.jsonl", lines);
}

// The position of a row in the table is its expected `Kind` value, so the table checks the
// declaration order along with the texts.
TEST(CoreErrors, DisplayTexts) {
  struct Case {
    api::CoreError error;
    std::string_view display;
  };
  // Keep the rows in the order of the enumeration: row 0 must be the kind with value 0, row 1 the
  // next. A kind added in the middle needs its row at the same place, or the rows after it fail
  // the kind check.
  const Case cases[] = {
      {api::CoreError::not_logged_in(), "not logged in"},
      {api::CoreError::invalid_credentials(), "invalid username or password"},
      {api::CoreError::not_radio_admin(), "this user does not administer that radio"},
      {api::CoreError::radio_required(), "a radio must be chosen"},
      {api::CoreError::transition_in_progress(), "a transition is already in progress"},
      {api::CoreError::broadcaster_not_enabled(), "the broadcaster is not enabled for this radio yet"},
      {api::CoreError::source_password_unavailable(), "this radio's source password must be renewed by Kestrun first"},
      {api::CoreError::device_revoked(), "this device was revoked"},
      {api::CoreError::update_required(), "a newer version of the app is required to go on air"},
      {api::CoreError::no_config(), "Kestrun has not sent the streaming configuration yet"},
      {api::CoreError::no_streams(), "this radio has no stream set up for the Broadcaster"},
      {api::CoreError::already_on_air(), "this device is already on air"},
      {api::CoreError::on_air(), "this device is on air or in a handover"},
      {api::CoreError::maintenance(), "an update is being installed"},
      {api::CoreError::no_profiles(), "no server is set up to stream to"},
      {api::CoreError::channel_not_found(), "this radio has no such channel"},
      {api::CoreError::channel_change_on_air(), "the channel can only be changed while this device is on standby"},
      {api::CoreError::invalid_input("gain out of range"), "invalid input: gain out of range"},
      {api::CoreError::backend_unreachable("timed out"), "backend unreachable: timed out"},
      {api::CoreError::backend("HTTP 500"), "backend error: HTTP 500"},
      {api::CoreError::audio("no device"), "audio error: no device"},
      {api::CoreError::storage(""), "storage error: "},
      // Carried texts go in verbatim: no quoting, no escaping.
      {api::CoreError::other("a \"quoted\" {} text"), "a \"quoted\" {} text"},
  };
  // Fails when a kind is added without a row here. It is an assertion that ends the test, since
  // the loop below would otherwise report the shifted rows one by one.
  ASSERT_EQ(std::size(cases), api::CoreError::kKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.kind(), static_cast<Kind>(i)) << cases[i].display;
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
  }
}

TEST(CoreErrors, ShapesOfTheEdgeCases) {
  EXPECT_EQ(api::CoreError::not_logged_in().to_json(), R"({"code":"not_logged_in"})");
  EXPECT_EQ(api::CoreError::other("x").to_json(), R"({"code":"other","detail":"x"})");
  // An empty text is still a text: the "detail" key stays, with an empty string, and is left out
  // only for kinds that carry none.
  EXPECT_EQ(api::CoreError::storage("").to_json(), R"({"code":"storage","detail":""})");
  // The value form has the same shape.
  EXPECT_EQ(json::to_tree(api::CoreError::maintenance()).dump(), R"({"code":"maintenance"})");
  EXPECT_EQ(json::to_tree(api::CoreError::audio("é")).dump(), "{\"code\":\"audio\",\"detail\":\"é\"}");
  EXPECT_EQ(json::to_text(std::optional<api::CoreError>{}), "null");
  // A text handed to a variant without one is dropped, so equality holds.
  EXPECT_EQ(api::CoreError::make(Kind::NoConfig, "ignored"), api::CoreError::no_config());
  EXPECT_FALSE(api::CoreError::make(Kind::NoConfig, "ignored").detail());
  // The reverse case: a kind that carries a text but is made without one gets the empty string, so
  // it equals the error built from "" and not some third state.
  EXPECT_EQ(api::CoreError::make(Kind::Storage), api::CoreError::storage(""));
}

// The debug form is the variant's name, followed by the text in quotes and parentheses when the
// kind carries one.
TEST(CoreErrors, DebugForm) {
  EXPECT_EQ(describe(api::CoreError::no_config()), "NoConfig");
  EXPECT_EQ(describe(api::CoreError::invalid_input("bad")), R"(InvalidInput("bad"))");
  EXPECT_EQ(describe(api::CoreError::other("a \"b\"\\\n\x01")), R"(Other("a \"b\"\\\n\u{1}"))");
}

// Two errors are equal only when both kind and text agree: the same "a" under `backend` and
// `audio` differs.
TEST(CoreErrors, Equality) {
  EXPECT_EQ(api::CoreError::no_config(), api::CoreError::no_config());
  EXPECT_NE(api::CoreError::backend("a"), api::CoreError::backend("b"));
  EXPECT_NE(api::CoreError::backend("a"), api::CoreError::audio("a"));
  EXPECT_NE(api::CoreError::no_config(), api::CoreError::no_streams());
  api::CoreError copy = api::CoreError::storage("x");
  // Taken before `copy` is overwritten with "y"; it must still read "x" afterwards, which shows
  // that the two objects do not share their text.
  const api::CoreError original = copy;
  copy = api::CoreError::storage("y");
  EXPECT_EQ(original.detail(), "x");
}

// Compares whole errors, so each row fixes both the chosen kind and the text that goes with it.
TEST(CoreErrors, FromApiError) {
  using E = backend::ApiError;
  struct Case {
    E in;
    api::CoreError out;
  };
  // A 429 gets this text whatever else the reply holds: the row with the code "radio_required" and
  // the detail "slow down" ends here too, so neither of them is used.
  const std::string too_many = "too many attempts, try again in a minute";
  // Status and code are matched together. On a 401 only the exact code "invalid_credentials" means
  // a wrong login; the rows with no code, or with that code in other letter case, give
  // `device_revoked`. "channel_not_found" is recognised under 404 and 409 but not under 400. In
  // the fallback a detail that is present but empty still wins, giving `backend("")` and not "HTTP
  // 500".
  const Case cases[] = {
      {E::net("connection refused"), api::CoreError::backend_unreachable("connection refused")},
      {E::bad_reply("error decoding response body"), api::CoreError::backend("unexpected reply: error decoding response body")},
      {E::http_status(400, "radio_required"), api::CoreError::radio_required()},
      {E::http_status(401, "invalid_credentials", "nope"), api::CoreError::invalid_credentials()},
      {E::http_status(401), api::CoreError::device_revoked()},
      {E::http_status(401, "device_revoked"), api::CoreError::device_revoked()},
      {E::http_status(401, "Invalid_Credentials"), api::CoreError::device_revoked()},  // byte for byte
      {E::http_status(403, "not_radio_admin"), api::CoreError::not_radio_admin()},
      {E::http_status(403, "broadcaster_not_enabled"), api::CoreError::broadcaster_not_enabled()},
      {E::http_status(409, "transition_in_progress"), api::CoreError::transition_in_progress()},
      {E::http_status(409, "source_password_missing"), api::CoreError::source_password_unavailable()},
      {E::http_status(409, "source_password_shared"), api::CoreError::source_password_unavailable()},
      {E::http_status(409, "channel_change_on_air"), api::CoreError::channel_change_on_air()},
      {E::http_status(404, "channel_not_found"), api::CoreError::channel_not_found()},
      {E::http_status(409, "channel_not_found"), api::CoreError::channel_not_found()},
      {E::http_status(429), api::CoreError::backend(too_many)},
      {E::http_status(429, "radio_required", "slow down"), api::CoreError::backend(too_many)},
      // Everything else: the detail when there is one, else our own display text.
      {E::http_status(500, "boom", "database down"), api::CoreError::backend("database down")},
      {E::http_status(500, "boom"), api::CoreError::backend("HTTP 500 boom")},
      {E::http_status(500), api::CoreError::backend("HTTP 500")},
      {E::http_status(500, std::nullopt, ""), api::CoreError::backend("")},
      {E::http_status(404, "not_found"), api::CoreError::backend("HTTP 404 not_found")},
      // A code under a status its row does not name falls through.
      {E::http_status(400, "channel_not_found"), api::CoreError::backend("HTTP 400 channel_not_found")},
      {E::http_status(409, "radio_required", "choose"), api::CoreError::backend("choose")},
      {E::http_status(403, "transition_in_progress"), api::CoreError::backend("HTTP 403 transition_in_progress")},
      {E::http_status(400), api::CoreError::backend("HTTP 400")},
      {E::http_status(409), api::CoreError::backend("HTTP 409")},
  };
  for (const auto& c : cases) {
    // Prints the incoming error's display text and the result's debug form, because the rows have
    // no name of their own.
    EXPECT_EQ(api::CoreError::from(c.in), c.out) << c.in.display() << " gave " << describe(api::CoreError::from(c.in));
  }
}

// Passes `to_core_error` itself as the mapping function, so its signature has to stay usable by
// `map_error`. The result is moved from and must not be read afterwards.
TEST(CoreErrors, MapsAResultsError) {
  kestrun_broadcaster_core::util::Result<int, backend::ApiError> r =
      kestrun_broadcaster_core::util::err(backend::ApiError::net("dns"));
  auto mapped = std::move(r).map_error(backend::to_core_error);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error(), api::CoreError::backend_unreachable("dns"));
}

// The one display text of both HTTP clients' error.
TEST(ApiErrors, DisplayTexts) {
  using E = backend::ApiError;
  // The text is "HTTP" and the status, then a space and the code if there is one, then a colon, a
  // space and the detail if there is one. Presence is what counts, not length: an empty code still
  // adds its space, hence "HTTP 500 " with a trailing blank and "HTTP 500 : d".
  const std::pair<E, std::string> cases[] = {
      {E::net("error sending request"), "error sending request"},
      {E::net("error sending request: Couldn't connect to server"), "error sending request: Couldn't connect to server"},
      {E::bad_reply("decoding failed"), "unexpected reply: decoding failed"},
      {E::http_status(502), "HTTP 502"},
      {E::http_status(400, "radio_required"), "HTTP 400 radio_required"},
      {E::http_status(409, "channel_not_found", "no such channel"), "HTTP 409 channel_not_found: no such channel"},
      {E::http_status(418, std::nullopt, "teapot"), "HTTP 418: teapot"},
      // The Retry-After seconds are no part of the text.
      {E::http_status(429, "slow_down", std::nullopt, 30), "HTTP 429 slow_down"},
      // An empty code is still a code.
      {E::http_status(500, "", std::nullopt), "HTTP 500 "},
      {E::http_status(500, "", "d"), "HTTP 500 : d"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(Blockers, JsonTextsAndTheirErrors) {
  // A list kept by hand: a new blocker is covered only once it is added here and to the expected
  // JSON below, in the same place.
  const api::Blocker all[] = {api::Blocker::NotLoggedIn,          api::Blocker::UpdateRequired,
                              api::Blocker::BackendUnreachable,   api::Blocker::TransitionInProgress,
                              api::Blocker::DeviceRevoked,        api::Blocker::BroadcasterNotEnabled,
                              api::Blocker::SourcePasswordUnavailable, api::Blocker::NoConfig,
                              api::Blocker::NoStreams,            api::Blocker::AlreadyOnAir,
                              api::Blocker::Maintenance,          api::Blocker::NoProfiles};
  EXPECT_EQ(json::to_text(std::vector<api::Blocker>(std::begin(all), std::end(all))),
            R"(["not_logged_in","update_required","backend_unreachable","transition_in_progress","device_revoked",)"
            R"("broadcaster_not_enabled","source_password_unavailable","no_config","no_streams","already_on_air",)"
            R"("maintenance","no_profiles"])");
  // Every blocker names the error variant with the same code.
  for (auto b : all) EXPECT_EQ(api::CoreError::code_of(api::error_kind_of(b)), json::enum_text(b));
  // The loop above compares only code strings; this line compares the enumerator that the mapping
  // returns.
  EXPECT_EQ(api::error_kind_of(api::Blocker::NoProfiles), Kind::NoProfiles);
  EXPECT_EQ(json::to_text(std::optional<api::Blocker>{}), "null");
}
