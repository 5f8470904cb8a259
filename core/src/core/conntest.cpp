// Testing a server profile (core/conntest.hpp): the source login planned from
// the profile and its password, run as one blocking job, and its outcome told
// in words the user can act on.

#include "core/conntest.hpp"

#include "core/broadcaster.hpp"
#include "core/core.hpp"
#include "icecast/classify.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

#include <chrono>
#include <string_view>
#include <utility>

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

using icecast::classify::ConnectError;
using icecast::transport::SourceRequest;
using Clock = std::chrono::steady_clock;

std::string_view trimmed(const std::string& text) { return util::trim_unicode_space(text); }

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

api::ConnectionTest early_refusal(std::string code, std::string detail) {
  api::ConnectionTest answer;
  answer.ok = false;
  answer.error_code = std::move(code);
  answer.detail = std::move(detail);
  return answer;
}

// What the blocking job gives back: the banner of a login that worked, or the
// error after the probe has had its look.
using Outcome = util::Result<std::optional<std::string>, ConnectError>;

Outcome run_test(const icecast::transport::SourceTransport& transport, const SourceRequest& request) {
  // The test's socket is registered nowhere: nothing outside can stop it.
  const icecast::transport::Register accept_all = [](int) { return true; };
  auto opened = transport.open_detailed(request, accept_all);
  if (opened) {
    auto banner = std::move(opened.value().banner);
    // Nothing is sent after the login, not even a TLS close notification.
    opened.value().conn.abort();
    return banner;
  }
  return util::err(transport.probe(request, opened.error()));
}

}  // namespace

namespace {

// What the test does after the checks that need no network: answer at once,
// or connect with this request.
struct Plan {
  std::optional<api::CoreError> error;
  std::optional<api::ConnectionTest> answer;
  SourceRequest request;
};

Plan plan_test(Core& core, api::ServerProfile& profile, const std::optional<std::string>& password,
               Clock::time_point start) {
  Plan plan;
  if (!trimmed(profile.format).empty() && !profile.streamable()) {
    plan.answer = early_refusal("unsupported_format", "only MP3 can be sent");
    return plan;
  }
  if (profile.kind == api::ServerKind::Icecast && !trimmed(profile.mount).starts_with('/')) {
    plan.answer = early_refusal("mount_invalid", "an Icecast mount starts with /");
    return plan;
  }
  if (auto normalized = normalize_profile(profile); !normalized) {
    plan.error = std::move(normalized).error();
    return plan;
  }
  // Its outputs would never start (`Core::standalone_specs`): a test that
  // logs in would say the opposite.
  if (refusal_of(profile, core.sample_rate) == Refusal::BitRate) {
    plan.answer = early_refusal("unsupported_bitrate", bit_rate_refused(profile.bitrate, core.sample_rate));
    return plan;
  }

  // The two look-ups take their locks one after the other, never together.
  bool unchanged = false;
  std::optional<std::string> stored;
  {
    auto st = core.state.lock();
    const auto found = st->profile_passwords.find(profile.id);
    if (found != st->profile_passwords.end()) stored = found->second;
    bool saved = false;
    for (const auto& p : st->persisted.profiles) {
      if (p == profile) {
        saved = true;
        break;
      }
    }
    unchanged = saved && (!password || (stored && *password == *stored));
  }
  bool in_use = false;
  if (unchanged) {
    auto running = core.sinks.lock();
    for (const auto& output : *running) {
      if (output.spec().profile_id == profile.id && output.is_connected()) {
        in_use = true;
        break;
      }
    }
  }
  if (in_use) {
    api::ConnectionTest answer;
    answer.ok = true;
    answer.detail = "connected now (on air)";
    answer.elapsed_ms = elapsed_ms(start);
    plan.answer = std::move(answer);
    return plan;
  }

  std::string secret = password ? *password : stored.value_or(std::string());
  plan.request = profile_request(profile, secret, core.sample_rate, core.options.app_version);
  return plan;
}

api::ConnectionTest judge(Outcome outcome, const api::ServerProfile& profile, Clock::time_point start) {
  api::ConnectionTest answer;
  answer.elapsed_ms = elapsed_ms(start);
  if (outcome) {
    answer.ok = true;
    answer.server = std::move(outcome).value();
  } else {
    const ConnectError& error = outcome.error();
    const auto verdict = icecast::classify::diagnose(error, profile.kind);
    answer.ok = false;
    answer.error_code = verdict.code;
    answer.detail = verdict.message;
    if (error.kind == ConnectError::Kind::Http) answer.server = error.server;
  }
  LOG.info("connection test kind={} host={} port={} tls={} ok={} code={} elapsed_ms={}",
           json::enum_text(profile.kind), profile.host, profile.port, profile.tls, answer.ok,
           answer.error_code.value_or(std::string()), answer.elapsed_ms);
  return answer;
}

runtime::Task<Outcome> start_job(const Core& core, SourceRequest request) {
  std::shared_ptr<const icecast::transport::SourceTransport> transport = core.transport;
  return core.handle.spawn_blocking(
      [transport = std::move(transport), request = std::move(request)]() { return run_test(*transport, request); });
}

}  // namespace

// g++ 12 inlines asio's frame allocator into this coroutine and then takes
// its aligned allocation and its matching release for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<util::Result<api::ConnectionTest, api::CoreError>> test_connection_task(
    std::shared_ptr<Core> core, api::ServerProfile profile, std::optional<std::string> password) {
  const auto start = Clock::now();
  Plan plan = plan_test(*core, profile, password, start);
  util::Result<api::ConnectionTest, api::CoreError> result = api::ConnectionTest{};
  if (plan.error) {
    result = util::err(std::move(*plan.error));
  } else if (plan.answer) {
    result = std::move(*plan.answer);
  } else {
    auto job = start_job(*core, std::move(plan.request));
    auto joined = co_await job.async_join();
    if (joined) {
      result = judge(std::move(joined).value(), profile, start);
    } else {
      result = util::err(api::CoreError::other("connection test failed: " + joined.error().description));
    }
  }
  co_return result;
}
#pragma GCC diagnostic pop

CoreCall<api::ConnectionTest> Broadcaster::test_connection(api::ServerProfile profile,
                                                           std::optional<std::string> password) const {
  return CoreCall<api::ConnectionTest>(
      core_->handle.spawn(test_connection_task(core_, std::move(profile), std::move(password))));
}

}  // namespace kestrun_broadcaster_core::core
