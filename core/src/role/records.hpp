#pragma once
// The device's role state as it is kept across restarts: its role, a local
// stop made by the user, the last desired state and its revision, the backend
// commands already executed, and the handover it takes part in with the
// acknowledgement that the next heartbeat carries.
//
// In "state.json" the nine persisted fields sit flattened in the top-level
// object beside the file's own keys. The file's reader gathers every key that
// is not its own into a buffered tree and hands it to `read_role_fields`, so
// the enumerations inside are read by the buffered-tree rules.

#include "api/radio.hpp"
#include "backend/records.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::role {

struct RoleState {
  api::Role role = api::Role::Standby;
  bool local_stop = false;           // the user stopped broadcasting here
  bool local_stop_reported = false;  // a heartbeat carrying the stop was answered
  std::optional<backend::Desired> desired;
  std::uint64_t desired_rev = 0;
  std::uint64_t applied_rev = 0;  // highest revision processed, applied or ignored
  std::vector<std::string> executed_commands;  // in the order received
  std::optional<backend::Transition> transition;
  std::optional<backend::TransitionAck> transition_ack;
  // Counts local actions, so that a backend reply prepared before the latest
  // one is recognised as stale. Never stored: 0 after every load.
  std::uint64_t epoch = 0;

  bool operator==(const RoleState&) const = default;
};

// Every persisted key may be missing and then keeps its default.
inline constexpr auto json_record(const RoleState*) {
  using R = RoleState;
  return json::record<R>("RoleState",
                         json::field("role", &R::role, json::kDefault),
                         json::field("local_stop", &R::local_stop, json::kDefault),
                         json::field("local_stop_reported", &R::local_stop_reported, json::kDefault),
                         json::field("desired", &R::desired, json::kDefault),
                         json::field("desired_rev", &R::desired_rev, json::kDefault),
                         json::field("applied_rev", &R::applied_rev, json::kDefault),
                         json::field("executed_commands", &R::executed_commands, json::kDefault),
                         json::field("transition", &R::transition, json::kDefault),
                         json::field("transition_ack", &R::transition_ack, json::kDefault));
}

// Writes the persisted fields into an object the caller has opened.
void write_role_fields(json::Writer& w, const RoleState& state);

// Reads the persisted fields from `keys`, an object holding the container's
// other keys as well (they are ignored). `r` must be a buffered reader
// (`Reader::buffered`). A key given twice fails. Keys that are missing keep
// their defaults; `epoch` is set to 0.
json::Status read_role_fields(const json::Reader& r, const json::Value& keys, RoleState& out);

}  // namespace kestrun_broadcaster_core::role
