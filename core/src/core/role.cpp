#include "core/core.hpp"

#include "log/log.hpp"
#include "util/lock.hpp"

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

bool holds_storage_error(const State& st) {
  return st.last_error && st.last_error->kind() == api::CoreError::Kind::Storage;
}

}  // namespace

role::Facts Core::facts(State& st) {
  role::Facts f;
  {
    auto running = sinks.lock();
    for (const auto& h : *running) {
      if (h.is_connected()) ++f.connected_outputs;
    }
    f.sending = !running->empty();
  }
  f.update_required = st.update_required;
  f.ready_to_send = st.device_token && st.persisted.config && st.source_password && !st.channel_change_in_flight &&
                    !st.config_unconfirmed && !st.persisted.channel_pending;
  f.maintenance = st.maintenance;
  const auto& rs = st.persisted.role_state;
  f.role_unsaved = rs.role != st.saved_role || rs.local_stop != st.saved_local_stop;
  return f;
}

std::optional<std::vector<role::Action>> Core::decide(std::uint64_t login_generation) {
  auto st = state.lock();
  if (login_generation != st->login_generation) {
    LOG.info("reply of a previous login dropped");
    return std::nullopt;
  }
  const auto f = facts(*st);
  return st->persisted.role_state.reconcile(f);
}

void Core::reconcile_in(std::uint64_t login_generation) {
  auto drive = util::lock(drive_lock);
  if (auto actions = decide(login_generation)) execute(*actions);
}

bool Core::drive_in(std::optional<std::uint64_t> login_generation, const Decision& decision) {
  auto drive = util::lock(drive_lock);
  std::vector<role::Action> actions;
  {
    auto st = state.lock();
    if (login_generation && *login_generation != st->login_generation) {
      LOG.info("reply of a previous login dropped");
      return false;
    }
    const auto f = facts(*st);
    auto& rs = st->persisted.role_state;
    std::visit(Overload{
                   [&](const GoOnAirDecision& d) {
                     actions = rs.on_go_on_air_ok(d.epoch, d.granted, f);
                     if (!d.granted && !actions.empty()) {
                       LOG.info("handover pending: waiting for the backend to put this device on air");
                     }
                   },
                   [&](const HeartbeatDecision& d) {
                     if (d.epoch == rs.epoch) {
                       actions = rs.on_heartbeat_reply(d.reply, d.sent, f);
                     } else if (d.dropped) {
                       d.dropped->store(true);
                     }
                   },
                   [&](const DesiredDecision& d) { actions = rs.apply_desired(d.rev, d.desired, f); },
               },
               decision);
  }
  execute(actions);
  return true;
}

void Core::execute(const std::vector<role::Action>& actions) {
  if (actions.empty()) return;
  LOG.debug("actions actions={}", role::to_string(actions));
  bool save_pending = false;
  const auto flush = [&] {
    if (std::exchange(save_pending, false)) (void)persist();
  };
  for (const auto& action : actions) {
    std::visit(Overload{
                   [&](const role::Action::Persist&) { save_pending = true; },
                   [&](const role::Action::StopSinks&) {
                     flush();
                     stop_sinks();
                   },
                   [&](const role::Action::StartSinks& a) {
                     flush();
                     start_sinks(a.take);
                   },
                   [&](const role::Action::SetGain& a) {
                     {
                       auto st = state.lock();
                       st->persisted.gain_db = a.db;
                     }
                     engine.send(audio::cmd::SetGainDb{a.db});
                   },
                   [&](const role::Action::SetInput& a) {
                     engine.send(audio::cmd::SetInputDevice{a.device, true});
                   },
                   [&](const role::Action::Restart&) {
                     flush();
                     LOG.info("restart command: audio engine and sinks");
                     engine.send(audio::cmd::RestartInput{});
                     bool running = false;
                     {
                       auto list = sinks.lock();
                       running = !list->empty();
                     }
                     if (running) restart_sinks();
                   },
                   [&](const role::Action::HeartbeatNow&) {
                     flush();
                     heartbeat_now.notify_one();
                   },
                   [&](const role::Action::Notice& a) {
                     LOG.warn("{}", a.error.display());
                     auto st = state.lock();
                     st->last_error = a.error;
                   },
               },
               action.kind);
  }
  flush();
  signals->mark_changed();
}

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

util::Result<void, api::CoreError> Core::standalone_go_on_air() {
  auto drive = util::lock(drive_lock);
  {
    auto st = state.lock();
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
  resuming.store(true);
  {
    auto drive = util::lock(drive_lock);
    execute(actions);
  }
  resuming.store(false);
}

}  // namespace kestrun_broadcaster_core::core
