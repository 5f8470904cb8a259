/*
 * Pins the JSON text, display text and equality of the cloud link's status and error records, and
 * how the cloud configuration is built from the core options. The errors come from one list and
 * are matched by index against a table of expected texts, so the two must keep the same order.
 * JSON is compared as text, which makes key order and null members part of the contract. Most
 * configuration tests pass the secrets variable's value in directly; the last one sets the real
 * environment variable.
 */
#include "records/config.hpp"
#include "records/status.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
using kestrun_broadcaster_cloud::CloudConfig;
using kestrun_broadcaster_cloud::CloudError;
using kestrun_broadcaster_cloud::CloudStatus;
using kestrun_broadcaster_cloud::LinkState;
using namespace std::chrono_literals;

namespace {

// Every variant, in declaration order; the text variants with a detail.
std::vector<CloudError> every_error() {
  // The position in this list matters: the JSON test compares it with the numeric value of kind().
  // The storage detail contains quotes so that escaping in JSON and its absence in the display
  // text both show.
  return {CloudError::not_standalone(),         CloudError::already_linked(),  CloudError::link_expired(),
          CloudError::link_denied(),            CloudError::cloud_unavailable(), CloudError::rate_limited(),
          CloudError::unlink_offline(),         CloudError::backend_unreachable("connection refused"),
          CloudError::backend("HTTP 500"),      CloudError::storage("disk \"full\""), CloudError::stopped()};
}

// The text and path fields all differ, so a field copied from the wrong source fails its
// comparison.
api::CoreOptions sample_options() {
  api::CoreOptions o;
  o.backend_url = "https://cloud.example.test";
  o.data_dir = "/var/lib/kb-test";
  o.app_version = "1.2.3";
  o.os_label = "linux-x86_64";
  o.device_name = "Studio A";
  o.extra_ca = std::filesystem::path("/etc/extra-ca.pem");
  o.dev_inputs = true;
  return o;
}

}  // namespace

// A field without a value is written as null and not left out, so a reader finds the same nine
// keys in any state.
TEST(CloudStatus, DefaultWritesNineKeysAllButStateNull) {
  EXPECT_EQ(CloudStatus{}.to_json(),
            R"({"state":"unlinked","userCode":null,"verificationUrl":null,"verificationUrlComplete":null,)"
            R"("expiresAt":null,"email":null,"lastOk":null,"lastError":null,"mode":null})");
}

TEST(CloudStatus, LinkingStatusWritesEveryFieldInOrder) {
  CloudStatus s;
  s.state = LinkState::Linking;
  s.user_code = "WDJB-MJHT";
  s.verification_url = "https://cloud.example.test/link";
  s.verification_url_complete = "https://cloud.example.test/link?code=WDJB-MJHT";
  s.expires_at = "2024-03-05T07:23:09Z";
  s.last_ok = "2024-03-05T07:08:09Z";
  // This error has no detail, so its nested object holds the code alone, with no null detail
  // beside it.
  s.last_error = CloudError::rate_limited();
  s.mode = "standalone";
  EXPECT_EQ(s.to_json(),
            R"({"state":"linking","userCode":"WDJB-MJHT","verificationUrl":"https://cloud.example.test/link",)"
            R"("verificationUrlComplete":"https://cloud.example.test/link?code=WDJB-MJHT",)"
            R"("expiresAt":"2024-03-05T07:23:09Z","email":null,"lastOk":"2024-03-05T07:08:09Z",)"
            R"("lastError":{"code":"rate_limited"},"mode":"standalone"})");

  // Reuses the record with three fields changed. The searched fragments include the trailing
  // comma, so a match covers the whole value and not just its beginning.
  s.state = LinkState::Revoked;
  s.email = "dj@example.test";
  s.last_error = CloudError::backend_unreachable("timed out");
  const std::string text = s.to_json();
  EXPECT_NE(text.find(R"("state":"revoked",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("email":"dj@example.test",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lastError":{"code":"backend_unreachable","detail":"timed out"},)"), std::string::npos)
      << text;
}

TEST(CloudError, JsonAndDisplayOfEveryVariant) {
  struct Case {
    std::string json;
    std::string display;
  };
  // Row i describes element i of every_error(); a new variant needs an entry at the same place in
  // both.
  const std::vector<Case> expected = {
      {R"({"code":"not_standalone"})", "not_standalone"},
      {R"({"code":"already_linked"})", "already_linked"},
      {R"({"code":"link_expired"})", "link_expired"},
      {R"({"code":"link_denied"})", "link_denied"},
      {R"({"code":"cloud_unavailable"})", "cloud_unavailable"},
      {R"({"code":"rate_limited"})", "rate_limited"},
      {R"({"code":"unlink_offline"})", "unlink_offline"},
      {R"({"code":"backend_unreachable","detail":"connection refused"})", "backend_unreachable: connection refused"},
      {R"({"code":"backend","detail":"HTTP 500"})", "backend: HTTP 500"},
      {R"({"code":"storage","detail":"disk \"full\""})", "storage: disk \"full\""},
      {R"({"code":"stopped"})", "stopped"},
  };
  const auto errors = every_error();
  // Stops the test here on a length mismatch, since the loop would otherwise index past the end of
  // the shorter table.
  ASSERT_EQ(errors.size(), expected.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].to_json(), expected[i].json) << i;
    EXPECT_EQ(errors[i].display(), expected[i].display) << i;
    // The kinds must count up from 0 without gaps: storage, at index 9, has to have the numeric
    // value 9.
    EXPECT_EQ(static_cast<std::size_t>(errors[i].kind()), i) << "declaration order";
  }
}

TEST(CloudError, EqualityComparesVariantAndDetail) {
  struct Case {
    CloudError a;
    CloudError b;
    bool equal;
  };
  // The unequal pairs vary one thing at a time: the variant without a detail, the detail under one
  // variant, then the variant under one detail. The same text under storage and backend is still
  // two different errors.
  const std::vector<Case> cases = {
      {CloudError::link_expired(), CloudError::link_expired(), true},
      {CloudError::link_expired(), CloudError::link_denied(), false},
      {CloudError::storage("a"), CloudError::storage("a"), true},
      {CloudError::storage("a"), CloudError::storage("b"), false},
      {CloudError::storage("a"), CloudError::backend("a"), false},
      {CloudError::backend("x"), CloudError::backend_unreachable("x"), false},
      {CloudError::backend("é"), CloudError::backend("e\xCC\x81"), false},  // byte for byte, no normalising
      {CloudError::stopped(), CloudError::stopped(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.display() << " vs " << c.b.display();
  }

  // The status compares its error the same way: a new detail is a change.
  CloudStatus s1;
  s1.last_error = CloudError::storage("a");
  CloudStatus s2 = s1;
  EXPECT_EQ(s1, s2);
  s2.last_error = CloudError::storage("b");
  EXPECT_NE(s1, s2);
  // Going back to s1 before the next change makes the inequality rest on a single field.
  s2 = s1;
  s2.mode = "kestrun";
  EXPECT_NE(s1, s2);
  s2 = s1;
  s2.state = LinkState::Linked;
  EXPECT_NE(s1, s2);
}

TEST(CloudConfig, CopiesTheOptionsAndHoldsTheNineDurations) {
  const api::CoreOptions o = sample_options();
  // An empty optional stands for the variable not being set, so the result does not depend on the
  // environment the test runs in.
  const CloudConfig c = CloudConfig::from_core_options_with(o, std::nullopt);
  EXPECT_EQ(c.base_url, o.backend_url);
  EXPECT_EQ(c.data_dir, o.data_dir);
  EXPECT_EQ(c.app_version, o.app_version);
  EXPECT_EQ(c.os_label, o.os_label);
  EXPECT_EQ(c.device_name, o.device_name);
  EXPECT_EQ(c.extra_ca, o.extra_ca);

  // Both lists are in the same order and converted to milliseconds, so 60s compares as 60000 ms.
  // The two 300s values are max_interval and backoff_cap; on air the backoff cap drops to 30s.
  const std::vector<std::chrono::milliseconds> durations = {
      c.tick,         c.default_interval, c.min_interval,       c.max_interval,     c.backoff_base,
      c.backoff_cap,  c.backoff_cap_on_air, c.change_spacing,   c.go_on_air_timeout};
  const std::vector<std::chrono::milliseconds> expected = {1s, 60s, 2s, 300s, 5s, 300s, 30s, 5s, 30s};
  EXPECT_EQ(durations, expected);
}

TEST(CloudConfig, FileOnlyForTheExactWordFile) {
  struct Case {
    std::optional<std::string> value;
    bool file_only;
  };
  // The near misses show that nothing is trimmed, case-folded or matched by prefix. The last row
  // has the right length and differs in its final byte, which is not valid UTF-8.
  const std::vector<Case> cases = {
      {"file", true},      {" file", false},        {"file ", false}, {"FILE", false},
      {"files", false},    {"keyring-only", false}, {"", false},      {std::nullopt, false},
      {"fil\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloudConfig::from_core_options_with(sample_options(), c.value).file_only, c.file_only)
        << (c.value ? *c.value : "(unset)");
  }
}

// The inner blocks end one override's lifetime before the next begins, so the three settings do
// not overlap.
TEST(CloudConfig, ReadsTheVariableFromTheEnvironment) {
  {
    kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "file");
    const CloudConfig c = CloudConfig::from_core_options(sample_options());
    EXPECT_TRUE(c.file_only);
    EXPECT_EQ(c.device_name, "Studio A");
  }
  {
    kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", "keyring-only");
    EXPECT_FALSE(CloudConfig::from_core_options(sample_options()).file_only);
  }
  {
    kb_test::EnvOverride env("KESTRUN_BROADCASTER_SECRETS", std::nullopt);
    EXPECT_FALSE(CloudConfig::from_core_options(sample_options()).file_only);
  }
}
