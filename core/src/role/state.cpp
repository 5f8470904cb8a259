// The role state's decisions. They run under the core's state lock and the
// drive lock, so they only decide: the core runs the actions afterwards.
#include "log/log.hpp"
#include "role/records.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace kestrun_broadcaster_core::role {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::role"};

using api::Role;
using api::TransitionPart;
using api::TransitionState;

bool releases_or_takes(const std::optional<TransitionPart>& part) {
  return part == TransitionPart::Release || part == TransitionPart::Take;
}

bool requested_or_released(TransitionState s) {
  return s == TransitionState::Requested || s == TransitionState::Released;
}

// The backend's gain as the window's own path would take it: stored, shown
// and applied alike.
float bounded_gain(float db) {
  if (std::isfinite(db) && db >= kMinInputGainDb && db <= kMaxInputGainDb) return db;
  const float bounded = std::isnan(db) ? 0.0f : std::clamp(db, kMinInputGainDb, kMaxInputGainDb);
  LOG.warn("the backend asked for a gain outside {}..{} dB: clamped asked={} gain_db={}", kMinInputGainDb, kMaxInputGainDb,
           static_cast<double>(db), static_cast<double>(bounded));
  return bounded;
}

// Process-wide, so that a backend repeating a reply every heartbeat is told
// about once; bounded, so that one inventing a new type each time cannot make
// the set grow.
constexpr std::size_t kUnknownTypesNamed = 32;
constexpr std::size_t kTypeChars = 80;

struct Noted {
  std::mutex mutex;
  std::set<std::string> unknown_types;  // each cut to kTypeChars
  bool unknown_types_full = false;
  std::size_t ignored_commands = 0;
};

Noted& noted() {
  static Noted n;
  return n;
}

void note_unknown_command(std::string_view type) {
  Noted& n = noted();
  std::string cut = util::cut_for_log(type, kTypeChars);
  std::lock_guard guard(n.mutex);
  if (n.unknown_types.contains(cut)) return;
  if (n.unknown_types.size() >= kUnknownTypesNamed) {
    if (!std::exchange(n.unknown_types_full, true)) {
      LOG.warn("unknown command ignored; further unknown types are not logged named={}", kUnknownTypesNamed);
    }
    return;
  }
  LOG.warn("unknown command ignored command={}", cut);
  n.unknown_types.insert(std::move(cut));
}

void note_ignored_commands(std::size_t ignored) {
  Noted& n = noted();
  std::lock_guard guard(n.mutex);
  if (std::exchange(n.ignored_commands, ignored) == ignored || ignored == 0) return;
  LOG.warn("a heartbeat reply listed too many commands: the rest ignored read={} ignored={}", kMaxCommandsPerReply,
           ignored);
}

void forget_notes() {
  Noted& n = noted();
  std::lock_guard guard(n.mutex);
  n.unknown_types.clear();
  n.unknown_types_full = false;
  n.ignored_commands = 0;
}

}  // namespace

CommandNotesForTesting::CommandNotesForTesting() { forget_notes(); }
CommandNotesForTesting::~CommandNotesForTesting() { forget_notes(); }

bool RoleState::handover_in_progress() const {
  return transition && requested_or_released(transition->state) && releases_or_takes(transition->your_part);
}

bool RoleState::takes_over() const {
  return transition && transition->state == TransitionState::Released && releases_or_takes(transition->your_part);
}

std::vector<Action> RoleState::reconcile(const Facts& facts) {
  std::vector<Action> actions;
  if (role == Role::OnAir && local_stop) {
    role = Role::Standby;
    actions.push_back({Action::Persist{}});
    if (facts.sending) actions.push_back({Action::StopSinks{}});
  } else if (role == Role::OnAir && !facts.sending && facts.ready_to_send && !facts.maintenance) {
    actions.push_back({Action::StartSinks{takes_over()}});
  } else if (role == Role::Standby && facts.sending) {
    actions.push_back({Action::StopSinks{}});
  }
  return actions;
}

std::vector<Action> RoleState::apply_desired(std::uint64_t rev, const backend::Desired& wanted, const Facts& facts) {
  if (rev <= applied_rev) return {};
  const bool stop_unreported = local_stop && !local_stop_reported;
  const bool on_air_and_sending = role == Role::OnAir && facts.sending;

  // Left unapplied, so the same revision in a later reply takes effect once
  // the reservation ends.
  if (wanted.role == Role::OnAir && facts.maintenance && !stop_unreported && !on_air_and_sending) {
    LOG.info("maintenance reservation held: on-air revision deferred rev={}", rev);
    return {};
  }

  desired = wanted;
  desired->gain_db = bounded_gain(wanted.gain_db);
  desired_rev = rev;
  std::vector<Action> actions;
  actions.push_back({Action::Persist{}});
  actions.push_back({Action::SetGain{desired->gain_db}});
  actions.push_back({Action::SetInput{wanted.input_device}});

  if (wanted.role == Role::Standby) {
    if (role == Role::OnAir || facts.sending) {
      role = Role::Standby;
      actions.push_back({Action::Persist{}});
      actions.push_back({Action::StopSinks{}});
      // The releasing side answers a requested handover without waiting a
      // whole heartbeat period.
      if (transition && transition->state == TransitionState::Requested) actions.push_back({Action::HeartbeatNow{}});
    }
  } else if (stop_unreported) {
    // The backend has not yet seen the user's stop: this revision predates it.
    LOG.info("stopped locally: on-air revision ignored rev={}", rev);
  } else if (role == Role::Standby && facts.update_required) {
    actions.push_back({Action::Notice{api::CoreError::update_required()}});
  } else {
    if (local_stop) {
      local_stop = false;
      local_stop_reported = false;
    }
    if (!on_air_and_sending) {
      role = Role::OnAir;
      actions.push_back({Action::Persist{}});
      if (facts.ready_to_send) actions.push_back({Action::StartSinks{takes_over()}});
    }
  }

  applied_rev = rev;
  actions.push_back({Action::Persist{}});
  return actions;
}

std::vector<Action> RoleState::on_go_on_air_ok(std::uint64_t request_epoch, bool granted, const Facts& facts) {
  if (request_epoch != epoch) {
    LOG.info("go-on-air reply superseded by a newer local action: ignored");
    return {};
  }
  std::vector<Action> actions;
  actions.push_back({Action::Persist{}});
  local_stop = false;
  local_stop_reported = false;
  if (granted && !facts.maintenance && !(role == Role::OnAir && facts.sending)) {
    role = Role::OnAir;
    actions.push_back({Action::Persist{}});
    if (facts.ready_to_send) actions.push_back({Action::StartSinks{false}});
  }
  // Not granted: the handover completes through the heartbeats that follow.
  actions.push_back({Action::HeartbeatNow{}});
  return actions;
}

std::vector<Action> RoleState::on_heartbeat_reply(const backend::HeartbeatReply& reply, const HeartbeatSent& sent,
                                                  const Facts& facts) {
  bool changed = false;

  // The backend has answered a heartbeat that carried the stop, and that
  // answer does not itself put this device back on air.
  if (!sent.go_on_air_pending && sent.local_stop && local_stop && !local_stop_reported &&
      (!reply.desired || reply.desired->role == Role::Standby || reply.desired_rev <= sent.applied_rev)) {
    local_stop_reported = true;
    changed = true;
  }

  // Only a live handover is kept; a finished or unknown one counts as none.
  std::optional<backend::Transition> incoming;
  if (reply.transition && requested_or_released(reply.transition->state)) incoming = reply.transition;
  if (incoming != transition) {
    transition = std::move(incoming);
    changed = true;
  }

  if (transition_ack && (!transition || transition->id != transition_ack->id ||
                         transition->your_part == TransitionPart::Other)) {
    transition_ack.reset();
    changed = true;
  }

  // Only the first commands are read; counted once per change, so a reply
  // repeated every second does not repeat its warning.
  const std::size_t read = std::min(reply.commands.size(), kMaxCommandsPerReply);
  note_ignored_commands(reply.commands.size() - read);
  const std::span<const backend::Command> commands(reply.commands.data(), read);

  // An id the backend no longer lists is forgotten: listed again later, the
  // command runs again. The views point into the reply, which outlives them.
  std::unordered_set<std::string_view> listed;
  listed.reserve(read);
  for (const backend::Command& c : commands) listed.insert(c.id);
  const std::size_t before = executed_commands.size();
  std::erase_if(executed_commands, [&](const std::string& id) { return !listed.contains(id); });
  if (executed_commands.size() < before) changed = true;

  // Ids are recorded as they are met, so one listed twice runs once.
  std::unordered_set<std::string_view> seen;
  seen.reserve(read);
  for (const std::string& id : executed_commands) seen.insert(*listed.find(id));
  std::vector<const backend::Command*> fresh;
  for (const backend::Command& c : commands) {
    if (!seen.insert(c.id).second) continue;
    executed_commands.push_back(c.id);
    fresh.push_back(&c);
  }

  std::vector<Action> actions;
  // The core saves a pending Persist before it restarts anything, so the ids
  // are stored before the commands run.
  if (changed || !fresh.empty()) actions.push_back({Action::Persist{}});
  for (const backend::Command* c : fresh) {
    if (c->type == "restart") {
      actions.push_back({Action::Restart{}});
    } else {
      note_unknown_command(c->type);
    }
  }

  if (reply.desired) {
    auto more = apply_desired(reply.desired_rev, *reply.desired, facts);
    actions.insert(actions.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return actions;
}

bool RoleState::refresh_ack(const Facts& facts) {
  std::optional<backend::TransitionAck> wanted;
  if (transition && transition->state == TransitionState::Requested &&
      transition->your_part == TransitionPart::Release && role == Role::Standby && !facts.sending &&
      !facts.role_unsaved) {
    wanted = backend::TransitionAck{transition->id, backend::AckState::Released};
  } else if (transition && transition->state == TransitionState::Released && releases_or_takes(transition->your_part) &&
             role == Role::OnAir && facts.connected_outputs > 0 && !facts.maintenance) {
    wanted = backend::TransitionAck{transition->id, backend::AckState::Connected};
  }

  if (wanted) {
    if (transition_ack == wanted) return false;
    transition_ack = std::move(wanted);
    return true;
  }
  if (!transition_ack) return false;
  // An acknowledgement already given stands while its handover does, unless
  // a release it reports is no longer what the state file holds.
  const bool keep = transition && transition->id == transition_ack->id && releases_or_takes(transition->your_part) &&
                    !(transition_ack->state == backend::AckState::Released && facts.role_unsaved);
  if (keep) return false;
  transition_ack.reset();
  return true;
}

void RoleState::reset_for_new_device() {
  executed_commands.clear();
  transition.reset();
  transition_ack.reset();
  desired.reset();
  desired_rev = 0;
  applied_rev = 0;
  role = Role::Standby;
  local_stop = false;
  local_stop_reported = false;
  ++epoch;
}

}  // namespace kestrun_broadcaster_core::role
