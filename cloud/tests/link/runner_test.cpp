// The link engine one step at a time, on the virtual monotonic clock, against
// the fake cloud server, the fake core and the fake keychain.

#include "link_fixture.hpp"

#include "support/dbus_session.hpp"
#include "util/jitter_testing.hpp"

#include <limits>

namespace kb_cloud_link_test {
namespace {

using cloud::state::Persisted;
using Kind = kb_test::FakeKeyring::Behaviour;

// Gives fractional seconds as a double, so an interval such as 45.5 s can be compared without
// losing its half second.
double secs(link::Duration d) { return std::chrono::duration<double>(d).count(); }

// A runner reads "cloud.json", the token and the core's snapshot while it is created, so a test
// prepares disk, keychain and core first and calls make_runner() last. After that, time moves only
// through `clock_`. The base class's destructor also searches the log for the token and the device
// code, so these tests check for leaks as well.
class RunnerTest : public VirtualClockFixture {
protected:
  // A runner with a pending code whose poll interval is `interval_s`.
  link::Runner linking_runner(double interval_s = 5) {
    // std::to_string writes 5 as "5.000000", which is still a valid JSON number, and the leading
    // comma joins it to the members already in the body.
    script("link/start/", json_reply(200, link_start_body(",\"interval\":" + std::to_string(interval_s))));
    auto runner = make_runner();
    auto answer = ask(runner, Msg::Kind::LinkStart);
    EXPECT_TRUE(answer);
    EXPECT_TRUE(runner.linking);
    return runner;
  }
  // Moves the clock to the next poll and ticks once.
  void poll_now(link::Runner& runner) {
    // There must be a pending code here, as `linking` is dereferenced. The clock lands exactly on
    // the due time, so a poll has to count as due at that instant and not just after it. The tick
    // may end the code, so callers check `linking` again before they use it.
    clock_.set(runner.linking->next_poll);
    step(runner.tick());
  }
  // A runner holding the token in stand-alone mode, past its first heartbeat.
  link::Runner linked_runner() {
    // The link file and the token must both be in place before the runner is made. A linked file
    // without its token would come up as unlinked.
    linked_on_disk();
    auto runner = make_runner();
    EXPECT_TRUE(runner.token);
    return runner;
  }
  std::vector<kb_test::FakeBroadcaster::Call> core_calls(std::string_view op) const { return core_.calls_of(op); }
};

// ---- construction ------------------------------------------------------------------

struct NewCase {
  // Shown by SCOPED_TRACE, so a failure inside the loop says which row it belongs to.
  const char* name;
  std::optional<Persisted> file;  // none: no "cloud.json"
  bool token_in_file;             // "cloud-secrets.json" holds the token
  Kind keychain;                  // how the keychain reads
  // The state in the status right after creation, before any tick has run.
  LinkState state;
  // Whether the runner keeps the link without a token and plans another look at the keychain. Such
  // a row also expects an error in the status and the account's email still shown.
  bool retry_pending;
  bool file_reset;  // "cloud.json" rewritten as unlinked
  // Whether a token that no link file vouches for is gone from the store afterwards.
  bool token_removed;
};

// Creation weighs the file against the token. A definite "missing" drops the link, while a
// keychain that fails to answer keeps it and sets a retry, since the token may still be there. A
// revoked file stays revoked without a token, and a token beside an unlinked file is deleted.
TEST_F(RunnerTest, NewReadsTheLinkFileAndTheToken) {
  const NewCase cases[] = {
      {"nothing", std::nullopt, false, Kind::Works, LinkState::Unlinked, false, false, false},
      {"linked, token found", Persisted::Linked, true, Kind::Works, LinkState::Linked, false, false, false},
      {"linked, token missing", Persisted::Linked, false, Kind::SaysMissing, LinkState::Unlinked, false, true, false},
      {"linked, no answer", Persisted::Linked, false, Kind::Fails, LinkState::Linked, true, false, false},
      {"revoked", Persisted::Revoked, false, Kind::Works, LinkState::Revoked, false, false, false},
      {"unlinked with a stray token", Persisted::Unlinked, true, Kind::Works, LinkState::Unlinked, false, false, true},
  };
  // The rows share one directory, one keychain and one log, so what an earlier row left behind has
  // to be cleared before the next is set up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "cloud.json");
    std::filesystem::remove(dir_ / "cloud-secrets.json");
    // The keychain works while the row is being set up. The row's own behaviour is switched on
    // afterwards, so that the runner is the one to meet it.
    keyring_->on_get = Kind::Works;
    if (c.file) write_link_file(*c.file);
    if (c.token_in_file) store_token();
    keyring_->on_get = c.keychain;
    // An earlier row may have left the token in the keychain. Without this removal "linked, token
    // missing" could find the token of "linked, token found".
    if (!c.token_in_file) {
      // Only the keychain could answer.
      keyring_->on_remove = Kind::Works;
      (void)keyring_->remove(token_store().account());
    }

    auto runner = make_runner();
    const CloudStatus s = runner.status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(runner.keychain_retry.has_value(), c.retry_pending);
    if (c.retry_pending) {
      EXPECT_EQ(s.last_error, CloudError::storage("the keychain did not answer"));
      EXPECT_EQ(s.email, "ann@example.com");
      EXPECT_FALSE(s.user_code);
    } else {
      EXPECT_FALSE(s.last_error);
    }
    // The device id is checked too: the rewrite clears the old link's details and does not just
    // change the state.
    if (c.file_reset) {
      ASSERT_TRUE(link_file());
      EXPECT_EQ(link_file()->state, Persisted::Unlinked);
      EXPECT_FALSE(link_file()->device_id);
    }
    // The lookup needs a keychain that answers, or "missing" could not be told from "no answer".
    if (c.token_removed) {
      keyring_->on_get = Kind::Works;
      EXPECT_EQ(token_store().lookup().kind, cloud::secrets::TokenLookup::Kind::Missing);
    }
    EXPECT_EQ(s.mode, "standalone");
  }
  // The log gathers the lines of all rows, so these checks after the loop show that some row wrote
  // the line, not which one.
  EXPECT_TRUE(log_.contains("cloud link: linked, but the token is gone: unlinked", "warning"));
  EXPECT_TRUE(log_.contains("cloud link: the keychain did not answer; keeping the link and retrying", "warning"));
  // The raw string needs the delimiter x because the text itself contains a closing parenthesis
  // followed by a quote. At start-up the id is logged in this quoted "Some(...)" form, while a
  // fresh approval logs it plainly as device_id=dev-1.
  EXPECT_TRUE(log_.contains(R"x(cloud link: linked device_id="Some(\"dev-9\")")x", "info"));
}

// The contents are an empty file, text that is not JSON, a repeated "state" key and an unknown
// state. In the third, both values say "linked", so a reader that let the last key win would
// wrongly come up linked.
TEST_F(RunnerTest, AnUnreadableLinkFileCountsAsUnlinked) {
  for (const char* content : {"", "not json", R"({"state":"linked","state":"linked"})", R"({"state":"gone"})"}) {
    SCOPED_TRACE(content);
    kb_test::write_file(dir_ / "cloud.json", content);
    // With a token at hand, the unlinked state below can come only from the unreadable file and
    // not from a missing token.
    store_token();
    auto runner = make_runner();
    EXPECT_EQ(runner.status().state, LinkState::Unlinked);
    EXPECT_FALSE(runner.token);
    // A broken file is treated like no file at all: the user sees no error for it.
    EXPECT_FALSE(runner.last_error);
  }
}

// publish() compares the new status with the last one and leaves readers asleep when they are
// equal.
TEST_F(RunnerTest, AFirstStatusEqualToTheDefaultWakesNobody) {
  // The fixture has already published stand-alone mode, which would put "standalone" into the
  // status. A snapshot without a mode is needed for the status to equal a default one.
  core_.publish_snapshot(snapshot_in(std::nullopt));
  auto runner = make_runner();
  auto rx = runner.subscribe();
  EXPECT_EQ(runner.status(), CloudStatus{});
  runner.publish();
  EXPECT_FALSE(rx.has_changed());
}

// ---- link start --------------------------------------------------------------------

struct StartCase {
  const char* name;
  // Starts with a comma, because link_start_body() puts it directly before the closing brace.
  std::string extra;  // members added to the start reply
  // Seconds from the answer to the code's expiry; 900 applies when the reply gives no usable
  // value.
  double lifetime_s;
  // Seconds between polls. A reply without an interval gives 5, but one with zero or a negative
  // interval gives 60.
  double interval_s;
  // The address to open. It falls back to the plain verification address when the complete one is
  // absent or not accepted.
  std::string complete_url;
};

TEST_F(RunnerTest, LinkStartBoundsTheReply) {
  const std::string plain = "https://dash.example/link";
  const StartCase cases[] = {
      {"expires_in 0", R"(,"expires_in":0)", 900, 5, plain},
      {"expires_in negative", R"(,"expires_in":-3)", 900, 5, plain},
      {"expires_in 7200", R"(,"expires_in":7200)", 3600, 5, plain},
      {"expires_in huge", R"(,"expires_in":1e300)", 3600, 5, plain},
      {"interval 1", R"(,"interval":1)", 900, 2, plain},
      {"interval 0", R"(,"interval":0)", 900, 60, plain},
      {"interval negative", R"(,"interval":-4)", 900, 60, plain},
      {"interval 1000", R"(,"interval":1000)", 900, 300, plain},
      {"interval 45.5", R"(,"interval":45.5)", 900, 45.5, plain},
      {"interval 1e300", R"(,"interval":1e300)", 900, 300, plain},
      {"complete https", R"(,"verification_url_complete":"https://dash.example/link?c=W")", 900, 5,
       "https://dash.example/link?c=W"},
      {"complete http", R"(,"verification_url_complete":"http://dash.example/c")", 900, 5, "http://dash.example/c"},
      {"complete capitals", R"(,"verification_url_complete":"HTTPS://dash.example/c")", 900, 5, plain},
      {"complete other scheme", R"x(,"verification_url_complete":"javascript:alert(1)")x", 900, 5, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("link/start/", json_reply(200, link_start_body(c.extra)));
    // A new runner for each row: one that already has a code would hand back that code and never
    // ask the server for the row's reply.
    auto runner = make_runner();
    // The clock stands still during the request, so the differences below are exact and need no
    // tolerance for elapsed time.
    const auto now = clock_.now();
    auto answer = ask(runner, Msg::Kind::LinkStart);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(runner.linking);
    EXPECT_DOUBLE_EQ(secs(runner.linking->expires - now), c.lifetime_s);
    EXPECT_DOUBLE_EQ(secs(runner.linking->interval), c.interval_s);
    // The first poll waits a full interval; nothing is polled right after the start.
    EXPECT_DOUBLE_EQ(secs(runner.linking->next_poll - now), c.interval_s);
    EXPECT_EQ(answer.value().state, LinkState::Linking);
    EXPECT_EQ(answer.value().user_code, "WXYZ-1234");
    EXPECT_EQ(answer.value().verification_url_complete, c.complete_url);
    EXPECT_FALSE(answer.value().last_error);
    // A successful start counts as contact with the cloud, so `last_ok` is set before the device
    // is linked.
    EXPECT_TRUE(answer.value().last_ok);
  }
  EXPECT_TRUE(log_.contains("cloud link: waiting for approval user_code=WXYZ-1234", "info"));
}

// Expiry is kept twice: on the monotonic clock, which decides when the code ends, and as
// wall-clock text for the user. The text has whole seconds and rounds down: 1,700,000,000 plus
// 600.9 s reads as 1,700,000,600, not 601.
TEST_F(RunnerTest, LinkStartExpiryTextFollowsTheWallClock) {
  kb::util::ScopedSystemClockForTesting wall(kb::util::SystemTime(std::chrono::seconds(1'700'000'000)));
  script("link/start/", json_reply(200, link_start_body(R"(,"expires_in":600.9)")));
  auto runner = make_runner();
  auto answer = ask(runner, Msg::Kind::LinkStart);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value().expires_at, kb::util::rfc3339(kb::util::SystemTime(std::chrono::seconds(1'700'000'600))));
}

// The name comes from the core's snapshot with blanks and tabs trimmed from both ends. If nothing
// is left, the name from the configuration is sent instead, so the server does not receive an
// empty one.
TEST_F(RunnerTest, LinkStartSendsTheDeviceName) {
  struct NameCase {
    const char* name;
    // Changes a stand-alone snapshot before it is published, so a row states just what differs.
    std::function<void(kb::api::Snapshot&)> edit;
    std::string sent;
  };
  const NameCase cases[] = {
      {"trimmed", [](kb::api::Snapshot& s) { s.device_name = "  Studio PC \t"; }, "Studio PC"},
      {"blank", [](kb::api::Snapshot& s) { s.device_name = "   "; }, "fallback-name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = snapshot_in(kb::api::Mode::Standalone);
    c.edit(snap);
    core_.publish_snapshot(snap);
    script("link/start/", json_reply(200, link_start_body()));
    auto runner = make_runner();
    // The fake server remembers requests across rows, hence a count from before the call rather
    // than a fixed number.
    const auto before = calls_to("link/start/");
    ASSERT_TRUE(ask(runner, Msg::Kind::LinkStart));
    const auto sent = backend_.requests_to(FakeBackend::cloud("link/start/"));
    ASSERT_EQ(sent.size(), before + 1);
    const auto body = nlohmann::json::parse(sent.back().body);
    EXPECT_EQ(body["device_name"], c.sent);
    EXPECT_EQ(body["os"], "Linux");
    EXPECT_EQ(body["app_version"], "1.4.0");
  }
}

// The mode is checked before the link: a linked device in kestrun mode hears `not_standalone`, not
// `already_linked`. An unset mode is refused like kestrun mode.
TEST_F(RunnerTest, LinkStartRefusals) {
  struct RefusalCase {
    const char* name;
    std::optional<kb::api::Mode> mode;
    bool linked;
    // The link file says linked but the keychain does not answer. This still counts as linked, or
    // a second link could be started over one whose token may come back.
    bool retry_pending;
    CloudError expected;
  };
  const RefusalCase cases[] = {
      {"kestrun mode", kb::api::Mode::Kestrun, false, false, CloudError::not_standalone()},
      {"kestrun mode while linked", kb::api::Mode::Kestrun, true, false, CloudError::not_standalone()},
      {"mode unset", std::nullopt, false, false, CloudError::not_standalone()},
      {"linked", kb::api::Mode::Standalone, true, false, CloudError::already_linked()},
      {"keychain retry pending", kb::api::Mode::Standalone, true, true, CloudError::already_linked()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "cloud.json");
    std::filesystem::remove(dir_ / "cloud-secrets.json");
    keyring_->on_get = Kind::Works;
    core_.publish_snapshot(snapshot_in(c.mode));
    if (c.linked) write_link_file(Persisted::Linked);
    if (c.linked && !c.retry_pending) store_token();
    // Set after the files are written and before the runner is made, so the runner's first look at
    // the keychain fails and leaves a retry pending.
    if (c.retry_pending) keyring_->on_get = Kind::Fails;
    auto runner = make_runner();
    const auto before = calls_to("link/start/");
    auto answer = ask(runner, Msg::Kind::LinkStart);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    // A refusal is decided locally and costs no request.
    EXPECT_EQ(calls_to("link/start/"), before);
  }
}

// A second start while a code is pending is answered with that same code. The code already shown
// to the user therefore stays valid, and pressing the button twice does no harm.
TEST_F(RunnerTest, LinkStartWhilePendingSendsNothing) {
  auto runner = linking_runner();
  const auto sent = calls_to("link/start/");
  auto answer = ask(runner, Msg::Kind::LinkStart);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value().user_code, "WXYZ-1234");
  EXPECT_EQ(calls_to("link/start/"), sent);
}

// A failed start is the answer to the one who asked and does not enter the shared status, where it
// would replace an error other readers still need.
TEST_F(RunnerTest, LinkStartFailuresReachOnlyTheAsker) {
  struct FailCase {
    int status;
    CloudError expected;
  };
  const FailCase cases[] = {{429, CloudError::rate_limited()}, {404, CloudError::cloud_unavailable()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    script("link/start/", json_reply(c.status, "{}"));
    auto runner = make_runner();
    // Put there beforehand, so that both overwriting and clearing it would show.
    runner.last_error = CloudError::link_denied();
    auto answer = ask(runner, Msg::Kind::LinkStart);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(runner.last_error, CloudError::link_denied());
    // No half-made code is left, so the next start asks the server again.
    EXPECT_FALSE(runner.linking);
  }
  EXPECT_TRUE(log_.contains("cloud link: link/start failed: HTTP 429", "warning"));
}

// A revoked link still shows the account it belonged to. Starting anew forgets that account at
// once, on disk as well as in the status, without waiting for approval.
TEST_F(RunnerTest, LinkStartFromRevokedResetsTheLinkFile) {
  write_link_file(Persisted::Revoked);
  script("link/start/", json_reply(200, link_start_body()));
  auto runner = make_runner();
  EXPECT_EQ(runner.status().state, LinkState::Revoked);
  EXPECT_EQ(runner.status().email, "ann@example.com");
  auto answer = ask(runner, Msg::Kind::LinkStart);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value().state, LinkState::Linking);
  EXPECT_FALSE(answer.value().email);
  ASSERT_TRUE(link_file());
  // Comparing with a default file covers all of its fields, including the old device id and the
  // executed commands.
  EXPECT_EQ(*link_file(), cloud::state::LinkFile{});
}

// Cancelling with nothing pending succeeds and changes nothing, so an older error stays visible.
// Cancelling a real code also clears the error, because that error belonged to the attempt just
// given up.
TEST_F(RunnerTest, CancelWithAndWithoutACode) {
  auto runner = make_runner();
  runner.last_error = CloudError::link_expired();
  auto unchanged = ask(runner, Msg::Kind::LinkCancel);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged.value().last_error, CloudError::link_expired());
  // Must be checked before the second half, which writes this very line to the same log.
  EXPECT_FALSE(log_.contains("cloud link: linking cancelled"));

  auto pending = linking_runner();
  pending.last_error = CloudError::rate_limited();
  auto cancelled = ask(pending, Msg::Kind::LinkCancel);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled.value().state, LinkState::Unlinked);
  EXPECT_FALSE(cancelled.value().last_error);
  EXPECT_FALSE(cancelled.value().user_code);
  EXPECT_TRUE(log_.contains("cloud link: linking cancelled", "info"));
}

// The status is published before the asker is answered, so an asker who then reads the status
// finds the new state in it.
TEST_F(RunnerTest, HandlePublishesBeforeItAnswers) {
  script("link/start/", json_reply(200, link_start_body()));
  auto runner = make_runner();
  // Subscribed before the request, so the change made by handle() still counts as unseen below.
  auto rx = runner.subscribe();
  auto [tx, reply] = kb::runtime::oneshot<cloud::LinkReply>();
  step(runner.handle(Msg{Msg::Kind::LinkStart, std::move(tx)}));
  ASSERT_TRUE(reply.is_ready());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow()->state, LinkState::Linking);
}

// ---- back-off and errors ------------------------------------------------------------

TEST_F(RunnerTest, BackoffDoublesCapsJittersAndKeepsTheFloor) {
  // Delays start at 5 s and double with each further failure: 5, 10, 20 and so on. The seventh
  // would be 5 × 64 = 320 and is cut to 300. Zero failures count like one, and the largest count
  // must not overflow on the way to the cap.
  auto runner = make_runner();
  struct BackoffCase {
    std::uint32_t failures;
    // A least wait asked for by the server. It outranks the cap: 120 s holds even where the cap is
    // 30 s, and the largest request is itself cut to one day, 86,400 s.
    std::optional<link::Duration> floor;
    link::Duration cap;
    double centre_s;  // before the jitter; 0: only the floor counts
    double least_s;
  };
  const BackoffCase cases[] = {
      {0, std::nullopt, seconds(300), 5, 0},
      {1, std::nullopt, seconds(300), 5, 0},
      {2, std::nullopt, seconds(300), 10, 0},
      {3, std::nullopt, seconds(300), 20, 0},
      {7, std::nullopt, seconds(300), 300, 0},
      {30, std::nullopt, seconds(300), 300, 0},
      {std::numeric_limits<std::uint32_t>::max(), std::nullopt, seconds(300), 300, 0},
      {1, seconds(120), seconds(30), 0, 120},
      {1, link::whole_seconds(std::numeric_limits<std::uint64_t>::max()), seconds(30), 0, 86'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    // The jitter is random, so one draw proves little; fifty are checked against the range.
    for (int i = 0; i < 50; ++i) {
      const double d = secs(runner.backoff(c.failures, c.floor, c.cap));
      // The range is 20 % either way around the capped value, so with a centre of 300 a wait of
      // 240 to 360 s passes: the cap limits the centre, not the final delay.
      if (c.centre_s > 0) {
        EXPECT_GE(d, c.centre_s * 0.8);
        EXPECT_LE(d, c.centre_s * 1.2);
      } else {
        // Both bounds are the same number, so the floor has to be met exactly. One failure gives
        // about 6 s at most, far below it, and the floor gets no jitter of its own.
        EXPECT_GE(d, c.least_s);
        EXPECT_LE(d, c.least_s);
      }
    }
  }
}

// Time arithmetic stops at the ends of its range. Signed overflow is undefined in C++, and in
// practice a wrapped deadline would lie in the past and make a wait end at once.
TEST(CloudLinkTiming, ArithmeticSaturates) {
  // One second below the largest instant, so adding a whole day has to run into the limit.
  const auto far = link::Instant::max() - seconds(1);
  EXPECT_EQ(link::later(far, link::kLongestDelay), link::Instant::max());
  EXPECT_EQ(link::later(link::Instant::min() + seconds(1), -link::kLongestDelay), link::Instant::min());
  EXPECT_EQ(link::whole_seconds(std::numeric_limits<std::uint64_t>::max()), link::kLongestDelay);
  EXPECT_EQ(link::doubled(seconds(5), 200), link::Duration::max());
  // Infinity and NaN give no value at all, which lets the caller use its default; a finite but
  // huge number is cut to the longest delay instead.
  EXPECT_EQ(link::positive_seconds(std::numeric_limits<double>::infinity(), seconds(300)), std::nullopt);
  EXPECT_EQ(link::positive_seconds(std::nan(""), seconds(300)), std::nullopt);
  // Here the caller's own limit of 1000 hours is longer than a day, so it is the general limit
  // that applies.
  EXPECT_EQ(link::positive_seconds(1e300, std::chrono::hours(1000)), link::kLongestDelay);
  // A start later than the end counts as no time passed, not as a negative duration.
  EXPECT_EQ(link::elapsed(link::Instant{} + seconds(5), link::Instant{}), link::Duration::zero());
}

// Turns a client failure into the error users see. For a general HTTP failure the server's detail
// text wins, then the status with its error code, then the bare status: "database down", "HTTP 502
// bad_gateway", "HTTP 503". A 404 means that the service is off, not that something was not found.
TEST(CloudLinkMapErr, ClassifiesEveryFailure) {
  using client = kestrun_broadcaster_cloud::client::ApiError;
  struct MapCase {
    // `client` is the local alias for the API error type, not the namespace of the same name.
    client error;
    CloudError expected;
  };
  const MapCase cases[] = {
      {client::net("connection refused"), CloudError::backend_unreachable("connection refused")},
      {client::http_status(404), CloudError::cloud_unavailable()},
      {client::http_status(429, std::nullopt, std::nullopt, 30), CloudError::rate_limited()},
      {client::http_status(500, "server_error", "database down"), CloudError::backend("database down")},
      {client::http_status(503), CloudError::backend("HTTP 503")},
      {client::http_status(502, "bad_gateway"), CloudError::backend("HTTP 502 bad_gateway")},
      {client::bad_reply("missing field"), CloudError::backend("unexpected reply: missing field")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(link::map_err(c.error), c.expected);
  }
}

// ---- polls ---------------------------------------------------------------------------

TEST_F(RunnerTest, PollAnswersThatEndTheCode) {
  struct EndCase {
    int status;
    CloudError expected;
    const char* line;
  };
  const EndCase cases[] = {
      {410, CloudError::link_expired(), "cloud link: the code expired"},
      {403, CloudError::link_denied(), "cloud link: the link was refused"},
      {404, CloudError::cloud_unavailable(), "cloud link: link/poll answered 404: the service is off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto runner = linking_runner();
    // The successful start has just set this. Clearing it lets the check below show that a final
    // refusal does not count as a good contact.
    runner.last_ok.reset();
    script("link/poll/", json_reply(c.status, "{}"));
    poll_now(runner);
    EXPECT_FALSE(runner.linking);
    EXPECT_EQ(runner.status().state, LinkState::Unlinked);
    EXPECT_EQ(runner.last_error, c.expected);
    EXPECT_FALSE(runner.last_ok);
    EXPECT_TRUE(log_.contains(c.line));
  }
  const auto polls = backend_.requests_to(FakeBackend::cloud("link/poll/"));
  ASSERT_FALSE(polls.empty());
  // Compared as a whole object, so a poll that sent anything besides the device code would fail
  // here.
  EXPECT_EQ(nlohmann::json::parse(polls.front().body), nlohmann::json({{"device_code", kDeviceCode}}));
}

// A 202 means "not approved yet" and is a healthy answer: it wipes the error and the failure
// count, so the next poll comes after the plain interval of 7 s, without back-off or jitter.
TEST_F(RunnerTest, PendingPollClearsTheErrorAndWaitsOneInterval) {
  auto runner = linking_runner(7);
  runner.last_error = CloudError::rate_limited();
  // Three earlier failures would lengthen the next wait if the count were not reset.
  runner.linking->failures = 3;
  script("link/poll/", json_reply(202, ""));
  poll_now(runner);
  ASSERT_TRUE(runner.linking);
  EXPECT_FALSE(runner.last_error);
  EXPECT_EQ(runner.linking->failures, 0u);
  EXPECT_TRUE(runner.last_ok);
  EXPECT_DOUBLE_EQ(secs(runner.linking->next_poll - clock_.now()), 7);
}

TEST_F(RunnerTest, NoPollBeforeItsTimeAndExpiryComesFirst) {
  auto runner = linking_runner();
  script("link/poll/", json_reply(202, ""));
  // One millisecond early must send nothing.
  clock_.set(runner.linking->next_poll - milliseconds(1));
  step(runner.tick());
  EXPECT_EQ(calls_to("link/poll/"), 0u);

  // Now both the expiry and the overdue poll are due. The expiry is looked at first, so no request
  // goes out for a code that has already run out.
  clock_.set(runner.linking->expires);
  step(runner.tick());
  EXPECT_EQ(calls_to("link/poll/"), 0u);
  EXPECT_FALSE(runner.linking);
  EXPECT_EQ(runner.last_error, CloudError::link_expired());
  EXPECT_TRUE(log_.contains("cloud link: the code expired", "info"));
}

// A failed poll waits for its back-off but never less than the interval. With 5 s the first wait
// lies between 5 and 6 s, because the lower jitter of 4 s is lifted to the interval; the third
// lies between 16 and 24 s. With 60 s the interval outweighs the early back-off steps.
TEST_F(RunnerTest, FailedPollsBackOff) {
  struct BackoffPollCase {
    double interval_s;
    std::vector<double> centres;  // the next poll after each failure
  };
  const BackoffPollCase cases[] = {{5, {5, 10, 20}}, {60, {60, 60, 60}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_s);
    auto runner = linking_runner(c.interval_s);
    script("link/poll/", json_reply(500, R"({"detail":"oops"})"));
    for (double centre : c.centres) {
      poll_now(runner);
      ASSERT_TRUE(runner.linking);
      const double wait = secs(runner.linking->next_poll - clock_.now());
      // Three polls fit easily into the code's 900 s lifetime even at the longest waits, so an
      // expiry cannot disturb this loop.
      EXPECT_GE(wait, std::max(c.interval_s, centre * 0.8));
      EXPECT_LE(wait, std::max(c.interval_s, centre * 1.2));
      EXPECT_EQ(runner.status().state, LinkState::Linking);
      EXPECT_EQ(runner.last_error, CloudError::backend("oops"));
    }
    EXPECT_EQ(runner.linking->failures, 3u);
  }
  EXPECT_TRUE(log_.contains("cloud link: link/poll failed: HTTP 500: oops", "warning"));
}

// A 429 changes the interval itself and not just the next wait, so polling stays slower
// afterwards. One answer takes it from 5 to 10 s, and repeated ones stop at 300 s.
TEST_F(RunnerTest, RateLimitedPollsLengthenTheInterval) {
  auto runner = linking_runner(5);
  // The polls below add up to hours on the virtual clock; with the usual 900 s the code would
  // expire in the middle of the loop.
  runner.linking->expires = link::Instant::max();
  script("link/poll/", json_reply(429, "{}"));
  poll_now(runner);
  EXPECT_DOUBLE_EQ(secs(runner.linking->interval), 10);
  EXPECT_EQ(runner.last_error, CloudError::rate_limited());
  const double first = secs(runner.linking->next_poll - clock_.now());
  // Equal bounds: the wait is exactly the new interval.
  EXPECT_GE(first, 10);
  EXPECT_LE(first, 10);
  // Even steps of only 5 s would reach 300 by the 59th answer, so 81 in all are enough to arrive
  // at the limit and show that it holds.
  for (int i = 0; i < 80; ++i) poll_now(runner);
  ASSERT_TRUE(runner.linking);
  EXPECT_DOUBLE_EQ(secs(runner.linking->interval), 300);
}

// The server's Retry-After outweighs the 5 s interval. The second header is the largest 64-bit
// number; it is cut to one day, so a senseless value cannot overflow the due time or stop polling
// for good.
TEST_F(RunnerTest, RetryAfterIsAFloorBoundedToADay) {
  struct RetryCase {
    const char* header;
    double least_s;
    double most_s;
  };
  const RetryCase cases[] = {
      {"120", 120, 120},
      {"18446744073709551615", 86'400, 86'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto runner = linking_runner(5);
    // A wait of a day would outlast the code's normal lifetime, and the poll after it could not be
    // seen.
    runner.linking->expires = link::Instant::max();
    script("link/poll/", json_reply(503, "{}", {{"Retry-After", c.header}}));
    poll_now(runner);
    ASSERT_TRUE(runner.linking);
    const double wait = secs(runner.linking->next_poll - clock_.now());
    EXPECT_GE(wait, c.least_s);
    EXPECT_LE(wait, c.most_s);
    // The link is not silenced: the poll after the floor goes out.
    script("link/poll/", json_reply(202, ""));
    const auto before = calls_to("link/poll/");
    poll_now(runner);
    EXPECT_EQ(calls_to("link/poll/"), before + 1);
  }
}

// Losing the network says nothing about the code, so it stays pending and only the error is shown.
TEST_F(RunnerTest, NetworkFailureKeepsLinking) {
  auto runner = linking_runner();
  backend_.go_down();
  poll_now(runner);
  backend_.come_back();
  EXPECT_EQ(runner.status().state, LinkState::Linking);
  ASSERT_TRUE(runner.last_error);
  // Only the kind is compared, since the text of a connection failure depends on the system.
  EXPECT_EQ(runner.last_error->kind(), CloudError::Kind::BackendUnreachable);
}

// ---- approval ------------------------------------------------------------------------

TEST_F(RunnerTest, ApprovalStoresTokenThenFileAndHeartbeatsNext) {
  auto runner = linking_runner();
  script("link/poll/", json_reply(200, std::string(R"({"device_id":"dev-1","token":")") + kToken +
                                           R"(","account":{"email":"bo@example.com"}})"));
  script("heartbeat/", json_reply(200, heartbeat_body("")));
  poll_now(runner);
  EXPECT_FALSE(runner.linking);
  EXPECT_EQ(runner.token, kToken);
  // Read through a newly opened store, as a restarted link would, and not from the runner's
  // memory.
  EXPECT_EQ(token_store().lookup().token, kToken);
  ASSERT_TRUE(link_file());
  EXPECT_EQ(link_file()->state, Persisted::Linked);
  EXPECT_EQ(link_file()->device_id, "dev-1");
  EXPECT_EQ(link_file()->email, "bo@example.com");
  EXPECT_TRUE(link_file()->linked_at);
  EXPECT_TRUE(link_file()->executed.empty());
  EXPECT_EQ(runner.status().state, LinkState::Linked);
  EXPECT_TRUE(log_.contains("cloud link: linked device_id=dev-1", "info"));
  // The heartbeat is due at the moment of approval but is left to the next tick: the approving
  // tick sends none, and a second tick without moving the clock sends it.
  EXPECT_EQ(runner.next_heartbeat, clock_.now());
  EXPECT_EQ(calls_to("heartbeat/"), 0u);
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 1u);
}

TEST_F(RunnerTest, ApprovalWithoutEmailWritesNull) {
  auto runner = linking_runner();
  script("link/poll/", json_reply(200, R"({"device_id":"dev-1","token":"t-2"})"));
  poll_now(runner);
  ASSERT_TRUE(link_file());
  EXPECT_FALSE(link_file()->email);
  // The member is written as an explicit null and not left out. The check looks at the raw text,
  // so it also depends on the writer's space after the colon.
  EXPECT_NE(kb_test::read_file(dir_ / "cloud.json").find("\"email\": null"), std::string::npos);
}

// What the link would keep of an approval is bounded: a reply with a longer
// token or device id is a bad reply, nothing is stored, and polling goes on.
TEST_F(RunnerTest, ApprovalWithAnOverLongTokenOrDeviceIdIsRefused) {
  // One unit over each limit, the shortest values that must be refused.
  const std::string long_token(cloud::client::kMaxTokenBytes + 1, 't');
  const std::string long_id(cloud::client::kDeviceIdChars + 1, 'd');
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"token", R"({"device_id":"dev-1","token":")" + long_token + R"("})",
       "unexpected reply: " + std::string(cloud::client::kUnusableToken)},
      {"device id", R"({"device_id":")" + long_id + R"(","token":")" + std::string(kToken) + R"("})",
       "unexpected reply: the device id is longer than 256 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = linking_runner();
    script("link/poll/", json_reply(200, c.body));
    poll_now(runner);
    EXPECT_FALSE(runner.token);
    // The code stays pending, since a later poll may still bring a usable reply.
    EXPECT_EQ(runner.status().state, LinkState::Linking);
    EXPECT_EQ(runner.last_error, CloudError::backend(c.error));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cloud-secrets.json"));
    EXPECT_FALSE(link_file());
    // Neither the keychain nor the file may receive any part of the approval, even when just one
    // of its two values is too long.
    EXPECT_EQ(keyring_->sets, 0);
  }
  EXPECT_EQ(calls_to("unlink/"), 0u);
  // The refused values must not reach the log either, for instance as part of the error message.
  EXPECT_EQ(log_.all_text().find(long_token), std::string::npos);
  EXPECT_EQ(log_.all_text().find(long_id), std::string::npos);
}

// The server has already linked the device when storing fails here. The runner therefore uses the
// token once more, to unlink on the server, and ends unlinked; otherwise the account would list a
// device that holds no token.
TEST_F(RunnerTest, ApprovalWhoseTokenCannotBeStored) {
  auto runner = linking_runner();
  // A directory under the file's name makes writing fail on any system and even for an
  // administrator, which removing permissions would not do.
  std::filesystem::create_directory(dir_ / "cloud-secrets.json");
  script("link/poll/", json_reply(200, std::string(R"({"device_id":"dev-1","token":")") + kToken + R"("})"));
  script("unlink/", json_reply(200, "{}"));
  poll_now(runner);
  EXPECT_FALSE(runner.token);
  EXPECT_EQ(runner.status().state, LinkState::Unlinked);
  ASSERT_TRUE(runner.last_error);
  EXPECT_EQ(runner.last_error->kind(), CloudError::Kind::Storage);
  EXPECT_FALSE(link_file());
  const auto unlinks = backend_.requests_to(FakeBackend::cloud("unlink/"));
  ASSERT_EQ(unlinks.size(), 1u);
  // The token exists only in memory at this point, so the unlink call has to go out before it is
  // dropped.
  EXPECT_EQ(unlinks[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(log_.contains("cloud link: storing the token failed: ", "error"));
}

// The failure comes one step later than in the test above: the token is already stored and has to
// be taken out again, and the server told, so that nothing is left of the half-made link.
TEST_F(RunnerTest, ApprovalWhoseLinkFileCannotBeSaved) {
  auto runner = linking_runner();
  // Created after the runner, which has therefore started normally from a missing file.
  std::filesystem::create_directory(dir_ / "cloud.json");
  script("link/poll/", json_reply(200, std::string(R"({"device_id":"dev-1","token":")") + kToken + R"("})"));
  script("unlink/", json_reply(200, "{}"));
  poll_now(runner);
  EXPECT_FALSE(runner.token);
  EXPECT_EQ(runner.status().state, LinkState::Unlinked);
  ASSERT_TRUE(runner.last_error);
  EXPECT_EQ(runner.last_error->kind(), CloudError::Kind::Storage);
  EXPECT_EQ(runner.link_file, cloud::state::LinkFile{});
  EXPECT_EQ(token_store().lookup().kind, cloud::secrets::TokenLookup::Kind::Missing);
  EXPECT_EQ(calls_to("unlink/"), 1u);
}

// ---- keychain retry ------------------------------------------------------------------

TEST_F(RunnerTest, KeychainRetry) {
  write_link_file(Persisted::Linked);
  keyring_->on_get = Kind::Fails;
  auto runner = make_runner();
  ASSERT_TRUE(runner.keychain_retry);
  script("heartbeat/", json_reply(200, heartbeat_body("")));

  // Silent tries, one a minute.
  clock_.advance(seconds(59));
  // Taken after creation, which has already read the keychain once. At 59 s the count must stand
  // still, and at 60 s it must grow by exactly one.
  const int gets = keyring_->gets;
  step(runner.tick());
  EXPECT_EQ(keyring_->gets, gets);
  clock_.advance(seconds(1));
  step(runner.tick());
  EXPECT_EQ(keyring_->gets, gets + 1);
  EXPECT_EQ(runner.status().state, LinkState::Linked);
  EXPECT_EQ(runner.last_error, CloudError::storage("the keychain did not answer"));
  EXPECT_EQ(calls_to("heartbeat/"), 0u);

  // The keychain answers: the heartbeat follows in the same tick.
  keyring_->on_get = Kind::Works;
  // Put straight into the fake, as if the token had been there all along and only the answer had
  // been missing.
  keyring_->put(token_store().account(), kToken);
  clock_.advance(seconds(60));
  step(runner.tick());
  EXPECT_EQ(runner.token, kToken);
  EXPECT_FALSE(runner.keychain_retry);
  EXPECT_FALSE(runner.last_error);
  EXPECT_EQ(calls_to("heartbeat/"), 1u);
  EXPECT_TRUE(log_.contains("cloud link: the keychain answered; link active again", "info"));
}

// "Missing" is a definite answer, unlike a failure to answer, so the retry ends the link. No error
// is shown, because being unlinked is the outcome and not a fault.
TEST_F(RunnerTest, KeychainRetryFindsTheTokenGone) {
  write_link_file(Persisted::Linked);
  keyring_->on_get = Kind::Fails;
  auto runner = make_runner();
  keyring_->on_get = Kind::SaysMissing;
  clock_.advance(seconds(60));
  step(runner.tick());
  EXPECT_EQ(runner.status().state, LinkState::Unlinked);
  EXPECT_FALSE(runner.last_error);
  ASSERT_TRUE(link_file());
  EXPECT_EQ(link_file()->state, Persisted::Unlinked);
  EXPECT_TRUE(log_.contains("cloud link: the token is gone: unlinked", "warning"));
}

// ---- heartbeats ----------------------------------------------------------------------

TEST_F(RunnerTest, HeartbeatIntervalFromTheReply) {
  struct IntervalCase {
    std::string extra;
    double interval_s;
  };
  const IntervalCase cases[] = {
      {"", 60},
      {R"(,"next_heartbeat_s":0)", 60},
      {R"(,"next_heartbeat_s":-5)", 60},
      {R"(,"next_heartbeat_s":1)", 2},
      {R"(,"next_heartbeat_s":100000)", 300},
      {R"(,"next_heartbeat_s":1e308)", 300},
      {R"(,"next_heartbeat_s":45.5)", 45.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    std::filesystem::remove(dir_ / "cloud.json");
    auto runner = linked_runner();
    script("heartbeat/", json_reply(200, heartbeat_body("", c.extra)));
    // The clock is not moved: the first heartbeat is due as soon as the linked runner exists.
    step(runner.tick());
    EXPECT_DOUBLE_EQ(secs(runner.heartbeat_interval), c.interval_s);
    // The interval is stored exactly and the jitter goes only into the due time, 10 % either way,
    // so 60 s may become 54 to 66 s.
    const double wait = secs(runner.next_heartbeat - clock_.now());
    EXPECT_GE(wait, c.interval_s * 0.9);
    EXPECT_LE(wait, c.interval_s * 1.1);
    EXPECT_TRUE(runner.last_ok);
  }
}

TEST_F(RunnerTest, HeartbeatBodyAndBearer) {
  auto runner = linked_runner();
  script("heartbeat/", json_reply(200, heartbeat_body("")));
  step(runner.tick());
  const auto sent = backend_.requests_to(FakeBackend::cloud("heartbeat/"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + kToken);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["role"], "standby");
  EXPECT_EQ(body["app_version"], "1.4.0");
}

// The cap depends on the role in the core's snapshot. On air the delays stop growing at 30 s, so
// the account is not without news for long; on standby they grow to 300 s.
TEST_F(RunnerTest, FailedHeartbeatsBackOffWithTheRightCap) {
  struct CapCase {
    kb::api::Role role;
    std::vector<double> centres;
  };
  const CapCase cases[] = {
      {kb::api::Role::Standby, {5, 10, 20, 40, 80, 160, 300, 300}},
      {kb::api::Role::OnAir, {5, 10, 20, 30, 30}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "cloud.json");
    core_.publish_snapshot(snapshot_in(kb::api::Mode::Standalone, c.role));
    auto runner = linked_runner();
    script("heartbeat/", json_reply(502, "{}"));
    std::uint32_t n = 0;
    for (double centre : c.centres) {
      // Waits are measured from the due time, which is also where the clock is set, so no time is
      // lost between two failures.
      const auto start = runner.next_heartbeat;
      clock_.set(start);
      step(runner.tick());
      EXPECT_EQ(runner.heartbeat_failures, ++n);
      const double wait = secs(runner.next_heartbeat - start);
      EXPECT_GE(wait, centre * 0.8);
      EXPECT_LE(wait, centre * 1.2);
      EXPECT_EQ(runner.last_error, CloudError::backend("HTTP 502"));
      // Failing heartbeats never end the link by themselves; in these tests only a 401 does.
      EXPECT_EQ(runner.status().state, LinkState::Linked);
    }
  }
  // The text stops at "retry_in=" because the delay after it is random.
  EXPECT_TRUE(log_.contains("cloud link: heartbeat failed: HTTP 502 failures=1 retry_in=", "warning"));
}

TEST_F(RunnerTest, HeartbeatRetryAfterFloors) {
  struct FloorCase {
    const char* header;
    double least_s;
    double most_s;
  };
  const FloorCase cases[] = {{"120", 120, 120}, {"18446744073709551615", 86'400, 86'400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::filesystem::remove(dir_ / "cloud.json");
    // On air the cap is 30 s, so a wait of 120 s shows that Retry-After outweighs the cap.
    core_.publish_snapshot(snapshot_in(kb::api::Mode::Standalone, kb::api::Role::OnAir));
    auto runner = linked_runner();
    script("heartbeat/", json_reply(429, "{}", {{"Retry-After", c.header}}));
    const auto start = clock_.now();
    step(runner.tick());
    const double wait = secs(runner.next_heartbeat - start);
    EXPECT_GE(wait, c.least_s);
    EXPECT_LE(wait, c.most_s);
    EXPECT_EQ(runner.last_error, CloudError::rate_limited());
    // Once the floor has passed the link reports again.
    script("heartbeat/", json_reply(200, heartbeat_body("")));
    clock_.set(runner.next_heartbeat);
    const auto before = calls_to("heartbeat/");
    step(runner.tick());
    EXPECT_EQ(calls_to("heartbeat/"), before + 1);
  }
}

// A 401 means that the account has removed this device: the token is deleted, the state is saved
// as revoked, and heartbeats stop. It is shown as a state and not as an error.
TEST_F(RunnerTest, RefusedHeartbeatRevokes) {
  auto runner = linked_runner();
  // Set in memory, so that the empty list read back from disk proves it was cleared with the rest.
  runner.link_file.executed = {"c-1"};
  script("heartbeat/", json_reply(401, "{}"));
  step(runner.tick());
  EXPECT_FALSE(runner.token);
  EXPECT_EQ(token_store().lookup().kind, cloud::secrets::TokenLookup::Kind::Missing);
  ASSERT_TRUE(link_file());
  EXPECT_EQ(link_file()->state, Persisted::Revoked);
  EXPECT_TRUE(link_file()->executed.empty());
  EXPECT_EQ(runner.status().state, LinkState::Revoked);
  EXPECT_FALSE(runner.last_error);
  EXPECT_TRUE(log_.contains("cloud link: the account removed this device (HTTP 401); streaming is not affected",
                            "warning"));
  // An hour is far beyond any interval, so a heartbeat that was still planned would show up.
  clock_.advance(seconds(3600));
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 1u);
}

TEST_F(RunnerTest, EarlyHeartbeatsOnAChange) {
  auto runner = linked_runner();
  // With 300 s between regular heartbeats, any that goes out within the next seconds must come
  // from the change of role.
  script("heartbeat/", json_reply(200, heartbeat_body("", R"(,"next_heartbeat_s":300)")));
  step(runner.tick());
  ASSERT_EQ(calls_to("heartbeat/"), 1u);

  core_.publish_snapshot(snapshot_in(kb::api::Mode::Standalone, kb::api::Role::OnAir));
  // Three seconds after the last heartbeat the change is still held back; at five it goes out.
  // This keeps a quickly changing state from flooding the server.
  clock_.advance(seconds(3));
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 1u);
  clock_.advance(seconds(2));
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 2u);

  // A change while heartbeats fail waits for the back-off.
  script("heartbeat/", json_reply(500, "{}"));
  core_.publish_snapshot(snapshot_in(kb::api::Mode::Standalone, kb::api::Role::Standby));
  clock_.advance(seconds(6));
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 3u);
  core_.publish_snapshot(snapshot_in(kb::api::Mode::Standalone, kb::api::Role::OnAir));
  // The first back-off is at least 4 s (5 s less 20 %), so at 3 s nothing may be sent. The change
  // must not cut the wait short, or a busy device would hammer a failing server.
  clock_.advance(seconds(3));
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 3u);
}

// Heartbeats belong to stand-alone mode. In kestrun mode none goes out even after ten minutes, yet
// the link and its token are kept, so reporting resumes on return without linking again.
TEST_F(RunnerTest, ModeChangesPauseAndResumeHeartbeats) {
  auto runner = linked_runner();
  script("heartbeat/", json_reply(200, heartbeat_body("")));
  step(runner.tick());
  ASSERT_EQ(calls_to("heartbeat/"), 1u);

  core_.publish_snapshot(snapshot_in(kb::api::Mode::Kestrun));
  clock_.advance(seconds(600));
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 1u);
  EXPECT_TRUE(log_.contains("cloud link: core mode changed mode=Kestrun", "info"));
  // The level window has a value although no heartbeat is being sent.
  EXPECT_TRUE(runner.levels_window.rms_max.has_value());

  core_.publish_snapshot(snapshot_in(kb::api::Mode::Standalone));
  // One second is enough: on return the link does not wait out a fresh interval.
  clock_.advance(seconds(1));
  step(runner.tick());
  EXPECT_EQ(calls_to("heartbeat/"), 2u);
  EXPECT_TRUE(log_.contains("cloud link: core mode changed mode=Standalone", "info"));
}

TEST_F(RunnerTest, HeartbeatWithoutATokenChangesNothing) {
  auto runner = make_runner();
  // Called directly, past the checks in tick(). Without a token it must return before it records
  // the signature or the time, or a later real change could look already reported.
  step(runner.heartbeat(device_->snapshot(), "sig"));
  EXPECT_TRUE(runner.last_signature.empty());
  EXPECT_FALSE(runner.last_heartbeat);
  EXPECT_EQ(calls_to("heartbeat/"), 0u);
}

// ---- unlink --------------------------------------------------------------------------

TEST_F(RunnerTest, UnlinkCases) {
  struct UnlinkCase {
    const char* name;
    bool linked;
    bool retry_pending;
    std::optional<ScriptedReply> reply;  // none: the server is down
    // How the keychain reads at the moment of the request; applied only in rows with a pending
    // retry.
    Kind keychain_then;
    // Unlink requests expected. With a retry pending the keychain is asked once more: a token
    // found now is used for the call, and without one there is nothing to send.
    std::size_t calls;
    std::optional<CloudError> error;
    // Whether the server confirmed the unlink, which sets the time of the last good contact.
    bool last_ok;
  };
  const UnlinkCase cases[] = {
      {"no token", false, false, json_reply(200, "{}"), Kind::Works, 0, std::nullopt, false},
      {"answered", true, false, json_reply(200, "{}"), Kind::Works, 1, std::nullopt, true},
      {"401 counts as done", true, false, json_reply(401, "{}"), Kind::Works, 1, std::nullopt, true},
      {"call fails", true, false, json_reply(500, "{}"), Kind::Works, 1, CloudError::unlink_offline(), false},
      {"server down", true, false, std::nullopt, Kind::Works, 1, CloudError::unlink_offline(), false},
      {"retry pending, token found now", true, true, json_reply(200, "{}"), Kind::Works, 1, std::nullopt, true},
      {"retry pending, still no answer", true, true, json_reply(200, "{}"), Kind::Fails, 0,
       CloudError::unlink_offline(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "cloud.json");
    std::filesystem::remove(dir_ / "cloud-secrets.json");
    keyring_->on_get = Kind::Works;
    (void)keyring_->remove(token_store().account());
    if (c.linked) write_link_file(Persisted::Linked);
    if (c.linked && !c.retry_pending) store_token();
    if (c.retry_pending) keyring_->on_get = Kind::Fails;
    auto runner = make_runner();
    if (c.retry_pending) {
      ASSERT_TRUE(runner.keychain_retry);
      // Added after the runner has failed to read it, so the request itself has to look again to
      // find it.
      keyring_->put(token_store().account(), kToken);
      keyring_->on_get = c.keychain_then;
    }
    if (c.reply) script("unlink/", *c.reply);
    else backend_.go_down();
    const auto before = calls_to("unlink/");
    auto answer = ask(runner, Msg::Kind::Unlink);
    // The server comes back before the first ASSERT, which could leave the test early.
    if (!c.reply) backend_.come_back();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value().state, LinkState::Unlinked);
    EXPECT_EQ(answer.value().last_error, c.error);
    EXPECT_EQ(answer.value().last_ok.has_value(), c.last_ok);
    // Requests are not counted in the row where the server is down.
    if (c.reply) {
      EXPECT_EQ(calls_to("unlink/") - before, c.calls);
    }
    // The last row ends with a failing keychain; it has to answer again before the lookup can say
    // "missing".
    keyring_->on_get = Kind::Works;
    EXPECT_EQ(token_store().lookup().kind, cloud::secrets::TokenLookup::Kind::Missing);
    ASSERT_TRUE(link_file());
    EXPECT_EQ(*link_file(), cloud::state::LinkFile{});
  }
  EXPECT_TRUE(log_.contains("cloud link: unlinked", "info"));
  EXPECT_TRUE(log_.contains("cloud link: unlink/ failed (HTTP 500); forgetting the token here anyway", "warning"));
}

// Two things fail here, the call and the save. The storage error is the one reported, because an
// old link file left on disk matters more at the next start than an unreachable server.
TEST_F(RunnerTest, UnlinkWhoseFileCannotBeSavedReportsStorage) {
  auto runner = linked_runner();
  script("unlink/", json_reply(500, "{}"));
  std::filesystem::remove(dir_ / "cloud.json");
  // Swapped in only after the runner has read the real file, so it is the save during unlinking
  // that fails.
  std::filesystem::create_directory(dir_ / "cloud.json");
  auto answer = ask(runner, Msg::Kind::Unlink);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer.value().last_error);
  EXPECT_EQ(answer.value().last_error->kind(), CloudError::Kind::Storage);
}

// Runs against a real secret service in place of the fake keychain. A locked keychain must read as
// "no answer yet" and never as "token missing", which would throw away a valid link.
TEST_F(RunnerTest, ALockedKeychainKeepsTheLinkAndSaysWhy) {
  // The desktop's own keychain, locked with the token in it and no copy.
  auto& service = kb_test::SecretService::shared();
  // Overrides the fixture's unset variable, so that the token goes to the keychain alone; the
  // check below makes sure that no file copy could answer while it is locked.
  kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
  write_link_file(Persisted::Linked);
  ASSERT_TRUE(cloud::secrets::TokenStore::open(dir_.path(), false).set(kToken));
  ASSERT_FALSE(std::filesystem::exists(dir_ / "cloud-secrets.json"));
  const kb_test::SecretService::LockedDefault locked_keychain(service);

  // No fake is passed in, so the runner opens the desktop's keychain itself.
  auto created = link::Runner::create_with(device_, config(), nullptr);
  ASSERT_TRUE(created) << created.error();
  link::Runner runner = std::move(created).value();
  EXPECT_EQ(runner.status().state, LinkState::Linked);
  EXPECT_EQ(runner.status().last_error, CloudError::storage("the keychain is locked"));
  EXPECT_TRUE(runner.keychain_retry);
  EXPECT_TRUE(log_.contains("cloud link: the keychain is locked; keeping the link and retrying", "warning"));
  EXPECT_FALSE(log_.contains("the token is gone"));
  ASSERT_TRUE(link_file());
  // The file must still say linked, or a restart while the keychain is locked would lose the link.
  EXPECT_EQ(link_file()->state, Persisted::Linked);

  // Still locked a minute later: still linked, still saying why.
  clock_.advance(seconds(60));
  step(runner.tick());
  EXPECT_EQ(runner.status().state, LinkState::Linked);
  EXPECT_EQ(runner.status().last_error, CloudError::storage("the keychain is locked"));

  // Unlocked: the next try finds the token and the heartbeat follows.
  service.unlock_default();
  script("heartbeat/", json_reply(200, heartbeat_body("")));
  clock_.advance(seconds(60));
  step(runner.tick());
  EXPECT_EQ(runner.token, std::string(kToken));
  EXPECT_FALSE(runner.status().last_error);
  EXPECT_EQ(calls_to("heartbeat/"), 1u);
  // Nothing told the server to drop the device during the whole time.
  EXPECT_EQ(calls_to("unlink/"), 0u);
}

}  // namespace
}  // namespace kb_cloud_link_test
