// The gain and the input device: a change from the window is applied here in
// stand-alone mode and posted to the backend as desired state in Kestrun mode,
// where it is applied once a reply's revision says so (`Core::drive_in`). The
// engine's outcome of an input switch comes back into the state here too.

#include "core/core.hpp"
#include "core/desired.hpp"
#include "core/jobs.hpp"

#include "runtime/async.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"

#include <cmath>

namespace kestrun_broadcaster_core::core {

bool Core::apply_locally(const role::Action& action) {
  auto drive = util::lock(drive_lock);
  {
    auto st = state.lock();
    if (!st->standalone()) return false;
  }
  execute({action, role::Action{role::Action::Persist{}}});
  return true;
}

asio::awaitable<util::Result<void, api::CoreError>> Core::post_desired(std::shared_ptr<Core> core,
                                                                      DesiredChange change) {
  std::string token;
  std::uint64_t generation = 0;
  {
    auto st = core->state.lock();
    if (!st->device_token) co_return util::err(api::CoreError::not_logged_in());
    token = *st->device_token;
    generation = st->login_generation;
  }
  std::optional<float> gain;
  std::optional<std::optional<std::string>> input;
  if (const auto* g = std::get_if<GainChange>(&change)) {
    gain = g->gain_db;
  } else {
    input = std::get<InputChange>(change).device;
  }
  auto pending = core->backend.set_desired(token, gain, input);
  auto reply = backend::Pending<backend::DesiredReply>::settle(co_await runtime::async_recv(pending.receiver()));
  if (!reply) co_return util::err(core->on_api_error(std::move(reply).error()).first);
  core->mark_reachable();
  DesiredDecision decision{reply.value().desired_rev, reply.value().desired};
  auto drive =
      core->handle.spawn_blocking([core, generation, decision] { return core->drive_in(generation, decision); });
  (void)joined(co_await drive.async_join());
  co_return util::Result<void, api::CoreError>{};
}

asio::awaitable<util::Result<void, api::CoreError>> Core::set_gain_db(std::shared_ptr<Core> core, float gain_db) {
  if (!std::isfinite(gain_db) || gain_db < -30.0f || gain_db > 20.0f) {
    co_return util::err(api::CoreError::invalid_input(fmt::format("gain must be between {} and {} dB", -30.0f, 20.0f)));
  }
  auto job = core->handle.spawn_blocking(
      [core, gain_db] { return core->apply_locally(role::Action{role::Action::SetGain{gain_db}}); });
  const bool local = joined(co_await job.async_join());
  if (local) co_return util::Result<void, api::CoreError>{};
  auto post = post_desired(core, GainChange{gain_db});
  co_return co_await std::move(post);
}

asio::awaitable<util::Result<void, api::CoreError>> Core::set_input_device(std::shared_ptr<Core> core,
                                                                          std::optional<std::string> device) {
  // A device id is matched as it is written, so it is refused rather than
  // cleaned: too long, or holding what a one-line text drops (a control
  // character, a line separator, a direction mark).
  if (device && util::longer_than(*device, kMaxFieldChars)) {
    co_return util::err(api::CoreError::invalid_input("the input device is too long (at most 1000 characters)"));
  }
  if (device && util::sanitize_line(*device) != util::trim_unicode(*device)) {
    co_return util::err(api::CoreError::invalid_input("the input device cannot contain control characters"));
  }
  auto job = core->handle.spawn_blocking(
      [core, device] { return core->apply_locally(role::Action{role::Action::SetInput{device}}); });
  const bool local = joined(co_await job.async_join());
  if (local) co_return util::Result<void, api::CoreError>{};
  auto post = post_desired(core, InputChange{std::move(device)});
  co_return co_await std::move(post);
}

bool Core::apply_input_outcomes() {
  auto outcomes = engine.shared()->take_outcomes();
  if (outcomes.empty()) return false;
  bool changed = false;
  {
    auto st = state.lock();
    for (auto& o : outcomes) {
      if (o.error) {
        st->last_error = api::CoreError::audio(*o.error);
      } else if (is_kind(st->last_error, api::CoreError::Kind::Audio)) {
        st->last_error.reset();
      }
      if (o.persist && o.device != st->persisted.input_device) {
        st->persisted.input_device = o.device;
        changed = true;
      }
    }
  }
  signals->mark_changed();
  return changed;
}

}  // namespace kestrun_broadcaster_core::core
