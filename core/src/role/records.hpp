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
//
// The state's decisions (below) are pure: they take the facts the core
// gathered and a backend reply, update the state and return the actions the
// core must run, in order; they never perform I/O or run an action. They are
// defined with the core (role/state.cpp), which gives them their log lines;
// this header stays free of the logging facade.

#include "api/error.hpp"
#include "api/radio.hpp"
#include "backend/records.hpp"
#include "backend/records_reply.hpp"
#include "json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrun_broadcaster_core::role {

// The input gain any path may set, in dB; a desired gain from the backend
// outside it is clamped when applied.
inline constexpr float kMinInputGainDb = -30.0f;
inline constexpr float kMaxInputGainDb = 20.0f;

// At most this many commands of one heartbeat reply are read, far above any
// real use; the rest wait for a later reply. Only ids a reply lists among
// those read are kept, so `executed_commands` never holds more either.
inline constexpr std::size_t kMaxCommandsPerReply = 100;
// Identifiers from the backend (command ids, the handover's id) are matched
// byte for byte, so they are never cut: a longer one, or one holding a
// control character, is refused.
inline constexpr std::size_t kMaxIdentifierChars = 256;

bool is_identifier(std::string_view id);

// The field of a heartbeat reply holding an identifier that `is_identifier`
// refuses ("commands.id", "transition.id"), if any: the reply is then a bad
// reply, as one that cannot be decoded.
std::optional<std::string_view> refused_identifier(const backend::HeartbeatReply& reply);

// Forgets which unknown command types and which count of ignored commands
// were already warned about, when made and when gone: those warnings are
// given once per process run, and a test must see its own.
class CommandNotesForTesting {
public:
  CommandNotesForTesting();
  ~CommandNotesForTesting();
  CommandNotesForTesting(const CommandNotesForTesting&) = delete;
  CommandNotesForTesting& operator=(const CommandNotesForTesting&) = delete;
};

// What the core knows when it asks for a decision.
struct Facts {
  std::uint64_t connected_outputs = 0;  // running outputs that are connected
  bool sending = false;                 // at least one output runs
  bool update_required = false;         // the backend wants a newer version
  bool ready_to_send = false;           // logged in, configured, password at hand, no channel change pending
  bool maintenance = false;             // the maintenance reservation is held
  // `role` or `local_stop` differ from what the last successful save stored.
  bool role_unsaved = false;
};

// What a heartbeat reported, captured when it was built and handed back with
// its reply.
struct HeartbeatSent {
  std::uint64_t applied_rev = 0;
  bool local_stop = false;
  bool go_on_air_pending = false;  // a go-on-air request of this device was in flight
};

// One step the core runs after a decision.
struct Action {
  struct Persist {  // write "state.json"
    bool operator==(const Persist&) const = default;
  };
  struct StopSinks {
    bool operator==(const StopSinks&) const = default;
  };
  struct StartSinks {
    bool take = false;  // the outputs start as the taking side of a handover
    bool operator==(const StartSinks&) const = default;
  };
  struct SetGain {  // set and store the input gain
    float db = 0.0f;
    bool operator==(const SetGain&) const = default;
  };
  struct SetInput {  // switch and store the input device
    std::optional<std::string> device;  // none: the system default input
    bool operator==(const SetInput&) const = default;
  };
  struct Restart {  // reopen the input and restart the running outputs
    bool operator==(const Restart&) const = default;
  };
  struct HeartbeatNow {
    bool operator==(const HeartbeatNow&) const = default;
  };
  struct Notice {  // record and log an error for the user
    api::CoreError error;
    bool operator==(const Notice&) const = default;
  };

  std::variant<Persist, StopSinks, StartSinks, SetGain, SetInput, Restart, HeartbeatNow, Notice> kind;

  bool operator==(const Action&) const = default;
};

// "Persist, StartSinks(take=true), SetGain(-3.0), SetInput(\"mic\"),
// SetInput(default), Notice(UpdateRequired)": how the core's debug log shows
// a list of actions.
std::string to_string(const Action& action);
std::string to_string(const std::vector<Action>& actions);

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

  // Brings the outputs in line with the stored role (at start and after
  // configuration changes).
  std::vector<Action> reconcile(const Facts& facts);
  // Applies a desired-state revision, from a heartbeat reply or from the
  // reply to a desired-state post. An old revision changes nothing.
  std::vector<Action> apply_desired(std::uint64_t rev, const backend::Desired& wanted, const Facts& facts);
  // Applies a successful go-on-air reply. `request_epoch` is `epoch` as read
  // when the request was prepared (a newer local action drops the reply);
  // `granted` says whether the reply gives this device the air
  // (`backend::Ownership::grants`).
  std::vector<Action> on_go_on_air_ok(std::uint64_t request_epoch, bool granted, const Facts& facts);
  // Applies a heartbeat reply: its handover, commands and desired state.
  std::vector<Action> on_heartbeat_reply(const backend::HeartbeatReply& reply, const HeartbeatSent& sent,
                                         const Facts& facts);
  // Recomputes the acknowledgement for the heartbeat about to be built; true
  // when it changed (the caller then saves at once).
  bool refresh_ack(const Facts& facts);
  // Forgets everything of the previous device identity; `epoch` moves on so
  // that replies of the old identity stay stale.
  void reset_for_new_device();

  // A handover this device takes part in (release or take) is requested or
  // released.
  bool handover_in_progress() const;

  bool operator==(const RoleState&) const = default;

private:
  // Whether outputs started now do so as the taking side of a handover.
  bool takes_over() const;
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

// A saved state brought within what a reply could have left: executed ids
// that are not identifiers are dropped, then all but the newest
// `kMaxCommandsPerReply`; a handover or an acknowledgement whose id is not
// one is dropped. Returns how many executed ids went and whether the handover
// or acknowledgement did, for the caller's warning.
struct SavedTrim {
  std::size_t executed_dropped = 0;
  bool transition_dropped = false;
  bool operator==(const SavedTrim&) const = default;
};
SavedTrim trim_saved(RoleState& state);

}  // namespace kestrun_broadcaster_core::role
