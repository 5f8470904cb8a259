// The role's decisions applied to the core: the facts a decision sees, the
// stored role reconciled, a backend reply (go-on-air, heartbeat, desired
// state) handed to the role state, and the actions it gives run in order
// under the drive lock. The role state itself is role/state.cpp.

#include "core/core.hpp"

#include "log/log.hpp"
#include "util/lock.hpp"

namespace kestrun_broadcaster_core::core {

namespace {

// Feeds replies and reconciles to the role state and carries out the actions it returns.
// reconcile_in() and drive_in() take the drive lock first, then the state lock, under which the
// facts are gathered and the role state decides. The state lock is released before execute() runs
// the actions, because execute() locks the state itself. Holding the drive lock over both halves
// keeps the actions of two decisions from interleaving. nudge_take_ack() stands apart: it takes no
// drive lock and at most wakes the heartbeat.
const log::Target LOG{"kestrun_broadcaster_core::core"};

// Joins lambdas into one visitor for std::visit: the alternative's type picks the lambda, and an
// alternative without one does not compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

// Needs the state locked by the caller and takes the sink lock inside it; nudge_take_ack() nests
// the two in the same order.
role::Facts Core::facts(State& st) {
  role::Facts f;
  {
    auto running = sinks.lock();
    for (const auto& h : *running) {
      if (h.is_connected()) ++f.connected_outputs;
    }
    // True as soon as an output exists, connected or not: two outputs still connecting give
    // connected_outputs 0 and sending true.
    f.sending = !running->empty();
  }
  f.update_required = st.update_required;
  // Apart from the token, these are the conditions State::send_blocker() tests before it looks at
  // the streams; a change here has to be matched there.
  f.ready_to_send = st.device_token && st.persisted.config && st.source_password && !st.channel_change_in_flight &&
                    !st.config_unconfirmed && !st.persisted.channel_pending;
  f.maintenance = st.maintenance;
  const auto& rs = st.persisted.role_state;
  f.role_unsaved = rs.role != st.saved_role || rs.local_stop != st.saved_local_stop;
  return f;
}

// No value means the login has changed and nothing was decided; an empty list is a decision
// without actions.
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

// Returns false just for a reply of an earlier login; a decision that yields no actions still
// gives true. Without a generation the check is skipped.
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
                     // A reply counts only in its own epoch: one from epoch 4 arriving in epoch 5
                     // leaves the role state alone and sets the dropped flag, if there is one.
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
  // std::exchange clears the mark, so several Persist actions in a row cost one save. The result
  // is ignored here; publisher_loop() tries again while persist_failed_at is set.
  const auto flush = [&] {
    if (std::exchange(save_pending, false)) (void)persist();
  };
  for (const auto& action : actions) {
    std::visit(Overload{
                   [&](const role::Action::Persist&) { save_pending = true; },
                   [&](const role::Action::StopSinks&) {
                     // The pending save comes first, so that the outputs do not change ahead of
                     // the role on disk.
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
                       // Read under the lock, which is released before the restart. With no
                       // outputs in the list, the audio input is restarted and nothing else.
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
  // Covers a Persist that no flushing action followed.
  flush();
  signals->mark_changed();
}

// Called by the publisher after it has published. It wakes the heartbeat when a released
// transition with a Release or Take part has no ack yet and some output is connected.
void Core::nudge_take_ack() {
  auto st = state.lock();
  const auto& role = st->persisted.role_state;
  if (!role.transition || role.transition->state != api::TransitionState::Released) return;
  const auto part = role.transition->your_part;
  if (part != api::TransitionPart::Release && part != api::TransitionPart::Take) return;
  if (role.transition_ack || st->take_ack_nudged) return;
  bool connected = false;
  {
    auto running = sinks.lock();
    for (const auto& h : *running) {
      if (h.is_connected()) {
        connected = true;
        break;
      }
    }
  }
  if (!connected) return;
  // Set under the same state lock as the test above, so two calls cannot both wake the heartbeat
  // for one nudge.
  st->take_ack_nudged = true;
  heartbeat_now.notify_one();
}

}  // namespace kestrun_broadcaster_core::core
