/*
 * Words the actions for the log, judges identifiers, and carries the role state to and from its
 * JSON fields. `is_identifier` is the one rule for ids, used in two ways: a reply with a bad id is
 * refused whole, while a saved state only loses the bad entries.
 */
#include "role/records.hpp"

#include "json/write.hpp"
#include "util/text.hpp"

#include <type_traits>

namespace kestrun_broadcaster_core::role {

std::string to_string(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Persist>) return "Persist";
        else if constexpr (std::is_same_v<A, Action::StopSinks>) return "StopSinks";
        else if constexpr (std::is_same_v<A, Action::StartSinks>)
          return a.take ? "StartSinks(take=true)" : "StartSinks(take=false)";
        else if constexpr (std::is_same_v<A, Action::SetGain>) return "SetGain(" + json::format_f32(a.db) + ")";
        else if constexpr (std::is_same_v<A, Action::SetInput>) {
          // A named device is quoted, so one called "default" still reads differently from no
          // device.
          if (!a.device) return "SetInput(default)";
          std::string out = "SetInput(";
          util::append_debug_quoted(out, *a.device);
          return out + ")";
        } else if constexpr (std::is_same_v<A, Action::Restart>) return "Restart";
        else if constexpr (std::is_same_v<A, Action::HeartbeatNow>) return "HeartbeatNow";
        else return "Notice(" + a.error.debug() + ")";
      },
      action.kind);
}

std::string to_string(const std::vector<Action>& actions) {
  std::string out;
  for (const Action& a : actions) {
    if (!out.empty()) out += ", ";
    out += to_string(a);
  }
  return out;
}

void write_role_fields(json::Writer& w, const RoleState& state) {
  json::Codec<RoleState>::write_fields(w, state);
}

bool is_identifier(std::string_view id) {
  return !util::longer_than(id, kMaxIdentifierChars) && !util::has_control_character(id);
}

// The name returned is a string literal, so it outlives `reply`. Commands are checked before the
// handover, and the first bad id decides.
std::optional<std::string_view> refused_identifier(const backend::HeartbeatReply& reply) {
  for (const backend::Command& c : reply.commands) {
    if (!is_identifier(c.id)) return "commands.id";
  }
  if (reply.transition && !is_identifier(reply.transition->id)) return "transition.id";
  return std::nullopt;
}

SavedTrim trim_saved(RoleState& state) {
  SavedTrim out;
  auto& executed = state.executed_commands;
  const std::size_t before = executed.size();
  // Bad ids go first so that they take no place under the cap. Of 103 ids with 2 bad ones, 101
  // remain, the oldest of them is erased from the front, and `executed_dropped` is 3.
  std::erase_if(executed, [](const std::string& id) { return !is_identifier(id); });
  if (executed.size() > kMaxCommandsPerReply) {
    executed.erase(executed.begin(), executed.end() - static_cast<std::ptrdiff_t>(kMaxCommandsPerReply));
  }
  out.executed_dropped = before - executed.size();
  if (state.transition && !is_identifier(state.transition->id)) {
    state.transition.reset();
    out.transition_dropped = true;
  }
  // Judged apart from the handover above, so either can be dropped while the other stays; both set
  // the same flag.
  if (state.transition_ack && !is_identifier(state.transition_ack->id)) {
    state.transition_ack.reset();
    out.transition_dropped = true;
  }
  return out;
}

json::Status read_role_fields(const json::Reader& r, const json::Value& keys, RoleState& out) {
  // Reading into a local copy leaves `out` as it was when a key fails to read.
  RoleState read;
  KB_TRY_VOID(json::read(r, keys, read));
  read.epoch = 0;
  out = std::move(read);
  return {};
}

}  // namespace kestrun_broadcaster_core::role
