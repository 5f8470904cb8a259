// Going on air and stopping: go-on-air in both modes (in Kestrun mode a
// request to the backend, whose answer the role logic applies), the local
// stop, and the resume at start of a station that was on air.

#include "core/core.hpp"
#include "core/jobs.hpp"

#include "log/log.hpp"
#include "runtime/async.hpp"
#include "util/lock.hpp"

#include <algorithm>

namespace kestrun_broadcaster_core::core {

namespace {

// Both modes end in a role-epoch increment, a persist and sink actions. In Kestrun mode a
// coroutine first fills gaps in the token and configuration, then asks the backend and hands the
// stamped answer to drive_in; stand-alone mode decides locally. The state lock is held only in
// short blocks, so none spans a co_await. Where both locks are needed, drive_lock is taken before
// the state lock, or the state lock is released first.
const log::Target LOG{"kestrun_broadcaster_core::core"};

// A successful start clears last_error except for this kind, since going on air says nothing about
// whether the state could be stored.
bool holds_storage_error(const State& st) {
  return st.last_error && st.last_error->kind() == api::CoreError::Kind::Storage;
}

}  // namespace

// The shared_ptr is taken by value so that the coroutine frame keeps the core alive across each
// suspension. Stand-alone work runs on a blocking thread because it waits for drive_lock.
asio::awaitable<util::Result<void, api::CoreError>> Core::go_on_air(std::shared_ptr<Core> core) {
  bool standalone = false;
  {
    auto st = core->state.lock();
    standalone = st->standalone();
  }
  if (!standalone) co_return co_await kestrun_go_on_air(core);
  auto job = core->handle.spawn_blocking([core] { return core->standalone_go_on_air(); });
  auto done = co_await job.async_join();
  if (!done) co_return util::err(api::CoreError::other("core task failed: " + done.error().description));
  co_return std::move(done).value();
}

asio::awaitable<util::Result<void, api::CoreError>> Core::kestrun_go_on_air(std::shared_ptr<Core> core) {
  std::optional<std::string> refresh_token;
  std::uint64_t generation = 0;
  bool unreadable = false;
  {
    auto st = core->state.lock();
    unreadable = !st->device_token && st->token_unreadable;
    generation = st->login_generation;
  }
  // The keychain may have been unlocked since the last look: asked now, it
  // lets the user go on air at once rather than at the loop's next try.
  if (unreadable) {
    auto read = core->handle.spawn_blocking([core, generation] { core->reread_token(generation); });
    joined(co_await read.async_join());
  }
  {
    auto st = core->state.lock();
    // The configuration is fetched when it or the source password is missing. A pending channel or
    // unconfirmed configuration also asks for it, but not while a channel change is in flight.
    const bool wanted = !st->persisted.config || !st->source_password ||
                        (!st->channel_change_in_flight && (st->persisted.channel_pending || st->config_unconfirmed));
    if (wanted && st->device_token) {
      refresh_token = st->device_token;
      generation = st->login_generation;
    }
  }
  if (refresh_token) {
    // The result is dropped on purpose: the blocker check below judges what the state holds
    // afterwards.
    auto fetch = fetch_config(core, *refresh_token, generation);
    (void)co_await std::move(fetch);
  }
  std::string token;
  std::string device_id;
  std::uint64_t stamp = 0;
  {
    auto st = core->state.lock();
    if (auto blocker = st->go_on_air_blocker()) co_return util::err(st->blocker_error(*blocker));
    token = st->device_token.value_or(std::string());
    device_id = st->persisted.device_id.value_or(std::string());
    // The stamp ties the answer to this request. With epoch 7 the request carries 8; a local stop
    // during the wait makes it 9, so the late decision no longer bears the current epoch.
    stamp = ++st->persisted.role_state.epoch;
    ++st->go_on_air_in_flight;
    generation = st->login_generation;
  }
  auto pending = core->backend.go_on_air(token);
  auto reply = backend::Pending<backend::GoOnAirReply>::settle(co_await runtime::async_recv(pending.receiver()));
  {
    auto st = core->state.lock();
    // Counted down before the error return below, so a failed request does not stay counted as in
    // flight.
    if (st->go_on_air_in_flight > 0) --st->go_on_air_in_flight;
  }
  if (!reply) co_return util::err(core->on_api_error(std::move(reply).error()).first);
  core->mark_reachable();
  const bool granted = reply.value().ownership.grants(device_id);
  LOG.info("go on air requested granted={}", granted);
  auto drive = core->handle.spawn_blocking(
      [core, generation, stamp, granted] { return core->drive_in(generation, GoOnAirDecision{stamp, granted}); });
  const bool ran = joined(co_await drive.async_join());
  if (ran) {
    auto st = core->state.lock();
    if (!holds_storage_error(*st)) st->last_error.reset();
  }
  // Success means that the backend answered, not that it granted the air: granted=false ends here
  // too.
  co_return util::Result<void, api::CoreError>{};
}

util::Result<void, api::CoreError> Core::standalone_go_on_air() {
  auto drive = util::lock(drive_lock);
  {
    auto st = state.lock();
    // The caller read the mode before this thread got drive_lock, so it is checked again.
    if (!st->standalone()) return util::err(api::CoreError::other("the mode changed meanwhile"));
    if (auto blocker = st->go_on_air_blocker()) return util::err(st->blocker_error(*blocker));
    st->persisted.standalone.on_air = true;
    ++st->persisted.role_state.epoch;
    if (!holds_storage_error(*st)) st->last_error.reset();
  }
  LOG.info("on air (standalone)");
  execute({role::Action{role::Action::Persist{}}, role::Action{role::Action::StartSinks{false}}});
  return {};
}

// The wish to stop is written to the state before waiting for drive_lock, so a start still being
// executed meets it in start_sinks and is skipped.
void Core::local_stop() {
  LOG.info("local stop");
  std::vector<role::Action> actions;
  {
    auto st = state.lock();
    auto& rs = st->persisted.role_state;
    ++rs.epoch;
    if (st->standalone()) {
      st->persisted.standalone.on_air = false;
      actions = {role::Action{role::Action::Persist{}}, role::Action{role::Action::StopSinks{}}};
    } else {
      rs.role = api::Role::Standby;
      rs.local_stop = true;
      rs.local_stop_reported = false;
      actions = {role::Action{role::Action::Persist{}}, role::Action{role::Action::StopSinks{}},
                 role::Action{role::Action::HeartbeatNow{}}};
    }
  }
  auto drive = util::lock(drive_lock);
  execute(actions);
}

void Core::resume() {
  std::vector<role::Action> actions;
  {
    auto st = state.lock();
    if (st->standalone()) {
      if (st->persisted.standalone.on_air) actions.push_back(role::Action{role::Action::StartSinks{false}});
    } else {
      const auto f = facts(*st);
      actions = st->persisted.role_state.reconcile(f);
    }
  }
  const bool starts = std::any_of(actions.begin(), actions.end(), [](const role::Action& a) {
    return std::holds_alternative<role::Action::StartSinks>(a.kind);
  });
  if (starts) LOG.info("resuming on air from the cached state");
  // The spec builders copy this flag into resume_grace, so it has to be set before the actions run
  // and cleared only after them.
  resuming.store(true);
  {
    auto drive = util::lock(drive_lock);
    execute(actions);
  }
  resuming.store(false);
}

}  // namespace kestrun_broadcaster_core::core
