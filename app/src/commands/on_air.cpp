// The commands that reach the core for log-in, on air, gain, input and
// channel. They stay thin on purpose: the core checks and decides, and these
// only log the request or its outcome and turn the core's answer into the
// reply's JSON or the core's own error object, so the window and the control
// files get the same behaviour.

#include "commands/on_air.hpp"

#include "app/errors.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace kestrun_broadcaster_app::commands {

namespace kb = kestrun_broadcaster_core;

namespace {

const kb::log::Target LOG{"kestrun_broadcaster_app::commands"};

const std::string kNull = "null";

// A core operation's outcome without a value: null, or its error's text.
CommandResult done_or_error(const kb::core::CoreResult<void>& r) {
  if (!r) return kb::util::err(core_error_json(r.error()));
  return kNull;
}

}  // namespace

asio::awaitable<CommandResult> login(CoreHandle core, std::string username, std::string password,
                                     std::optional<std::string> radio) {
  // The trimmed name is used from here on, also when nothing is left of it:
  // the core refuses an empty one. The password is passed on as it came.
  const std::string user = kb::util::trim_unicode(username);
  auto call = core->login(user, std::move(password), non_empty(std::move(radio)));
  auto outcome = co_await call.result();
  if (!outcome) {
    LOG.warn("login failed user={}: {}", kb::util::cut_for_log(user), outcome.error().display());
    co_return kb::util::err(core_error_json(outcome.error()));
  }
  if (const auto* in = std::get_if<kb::api::LoginOutcome::LoggedIn>(&outcome->value)) {
    LOG.info("login ok user={} radio={}", kb::util::cut_for_log(user), kb::util::cut_for_log(in->radio.codename));
  } else {
    const auto& choose = std::get<kb::api::LoginOutcome::ChooseRadio>(outcome->value);
    LOG.info("login user={}: choose among {} radios", kb::util::cut_for_log(user), choose.radios.size());
  }
  co_return kb::json::to_text(*outcome);
}

asio::awaitable<CommandResult> logout(CoreHandle core) {
  LOG.info("logout requested");
  auto call = core->logout();
  auto r = co_await call.result();
  co_return done_or_error(r);
}

asio::awaitable<CommandResult> go_on_air(CoreHandle core) {
  LOG.info("go on air requested from the window");
  auto call = core->go_on_air();
  auto r = co_await call.result();
  if (!r) LOG.warn("go on air failed: {}", r.error().display());
  co_return done_or_error(r);
}

CommandResult local_stop(const CoreHandle& core) {
  LOG.warn("local stop requested from the window");
  core->local_stop();
  return kNull;
}

asio::awaitable<CommandResult> set_gain_db(CoreHandle core, float gain_db) {
  // Not checked here: the core refuses what is out of its range, after this
  // line has said what was asked.
  LOG.info("set gain {:.1f} dB", gain_db);
  auto call = core->set_gain_db(gain_db);
  auto r = co_await call.result();
  co_return done_or_error(r);
}

asio::awaitable<CommandResult> set_input_device(CoreHandle core, std::optional<std::string> device) {
  device = non_empty(std::move(device));
  LOG.info("set input device {}", device ? kb::util::cut_for_log(*device) : std::string("<system default>"));
  auto call = core->set_input_device(std::move(device));
  auto r = co_await call.result();
  co_return done_or_error(r);
}

asio::awaitable<CommandResult> set_channel(CoreHandle core, std::string slug) {
  LOG.info("set channel {}", kb::util::cut_for_log(slug));
  auto call = core->set_channel(slug);
  auto r = co_await call.result();
  if (!r) LOG.warn("set channel {} failed: {}", kb::util::cut_for_log(slug), r.error().display());
  co_return done_or_error(r);
}

asio::awaitable<CommandResult> list_input_devices(CoreHandle core, kb::runtime::Handle pool,
                                                  std::optional<bool> refresh) {
  // The enumeration may take long: it runs on the blocking pool with a handle
  // of its own, which goes when the job ends.
  auto job = [handle = std::shared_ptr<kb::core::BroadcasterApi>(core->clone()), fresh = refresh.value_or(false)] {
    return fresh ? handle->refresh_input_devices() : handle->list_input_devices();
  };
  core.reset();
  auto task = pool.spawn_blocking(std::move(job));
  auto devices = co_await task.async_join();
  if (!devices) co_return kb::util::err(shell_error_json("other", devices.error().description));
  co_return kb::json::to_text(*devices);
}

CommandResult get_snapshot(const CoreHandle& core) { return kb::json::to_text(core->snapshot()); }

}  // namespace kestrun_broadcaster_app::commands
