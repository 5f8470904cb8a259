#pragma once
// The records the device reads from the radio backend's replies. A key a
// record does not list is skipped at any depth; a listed key given twice, a
// value of the wrong type or an integer out of its type's range rejects the
// whole reply, and nothing of a rejected reply is used.

#include "api/radio.hpp"
#include "backend/records.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::backend {

// Reply of "login/". A reply that lists radios to choose from asks for a
// second log-in naming one of them.
struct LoginReply {
  std::optional<std::string> device_id;
  std::optional<std::string> token;  // the bearer of every later call
  std::optional<api::RadioRef> radio;
  std::optional<std::vector<api::RadioRef>> choose_radio;

  bool operator==(const LoginReply&) const = default;
};

inline constexpr auto json_record(const LoginReply*) {
  using R = LoginReply;
  return json::record<R>("LoginReply",
                         json::field("device_id", &R::device_id),
                         json::field("token", &R::token),
                         json::field("radio", &R::radio),
                         json::field("choose_radio", &R::choose_radio));
}

// The device id and the radio's codename are kept whole in "state.json" and
// sent back as they are: identifiers by `identifier_fault`'s rule. The first
// that breaks it, as "device_id is longer than 256 characters"; none when
// both hold or are absent.
std::optional<std::string> identifier_fault(const LoginReply& reply);

// Reply of "channel/".
struct ChannelReply {
  api::ChannelRef channel;
  std::optional<std::string> config_version;  // of the configuration that goes with it

  bool operator==(const ChannelReply&) const = default;
};

inline constexpr auto json_record(const ChannelReply*) {
  using R = ChannelReply;
  return json::record<R>("ChannelReply",
                         json::field("channel", &R::channel),
                         json::field("config_version", &R::config_version));
}

// Reply of "desired/": the desired state after the change.
struct DesiredReply {
  std::uint64_t desired_rev = 0;
  Desired desired;

  bool operator==(const DesiredReply&) const = default;
};

inline constexpr auto json_record(const DesiredReply*) {
  using R = DesiredReply;
  return json::record<R>("DesiredReply",
                         json::field("desired_rev", &R::desired_rev),
                         json::field("desired", &R::desired));
}

// The handover a go-on-air reply reports.
struct OwnershipTransition {
  api::TransitionState state = api::TransitionState::Unknown;
  std::optional<std::string> from_device;  // the device giving the air up
  std::optional<std::string> to_device;    // the device taking it

  bool operator==(const OwnershipTransition&) const = default;
};

inline constexpr auto json_record(const OwnershipTransition*) {
  using R = OwnershipTransition;
  return json::record<R>("OwnershipTransition",
                         json::field("state", &R::state, json::kDefault),
                         json::field("from_device", &R::from_device),
                         json::field("to_device", &R::to_device));
}

// Who holds the air after a go-on-air request.
struct Ownership {
  std::optional<std::string> on_air_device;
  std::optional<OwnershipTransition> transition;

  // Whether this puts the device `device_id` on air now: it is named as the
  // device on air and no requested or released handover names it on either
  // side. An empty id is never granted. Ids compare byte for byte.
  bool grants(std::string_view device_id) const;

  bool operator==(const Ownership&) const = default;
};

inline constexpr auto json_record(const Ownership*) {
  using R = Ownership;
  return json::record<R>("Ownership",
                         json::field("on_air_device", &R::on_air_device),
                         json::field("transition", &R::transition));
}

// Reply of "go-on-air/".
struct GoOnAirReply {
  Ownership ownership;

  bool operator==(const GoOnAirReply&) const = default;
};

inline constexpr auto json_record(const GoOnAirReply*) {
  using R = GoOnAirReply;
  return json::record<R>("GoOnAirReply", json::field("ownership", &R::ownership, json::kDefault));
}

// A command for this device; only "restart" acts.
struct Command {
  std::string id;
  std::string type;

  bool operator==(const Command&) const = default;
};

inline constexpr auto json_record(const Command*) {
  using R = Command;
  return json::record<R>("Command", json::field("id", &R::id), json::field("type", &R::type));
}

// Reply of "heartbeat/".
struct HeartbeatReply {
  std::uint64_t desired_rev = 0;
  std::optional<Desired> desired;  // the desired state of that revision
  std::vector<Command> commands;
  std::optional<Transition> transition;
  std::optional<std::string> config_version;  // the backend's current one
  std::optional<std::string> programme;       // on air now
  std::optional<double> next_heartbeat_s;

  bool operator==(const HeartbeatReply&) const = default;
};

inline constexpr auto json_record(const HeartbeatReply*) {
  using R = HeartbeatReply;
  return json::record<R>("HeartbeatReply",
                         json::field("desired_rev", &R::desired_rev, json::kDefault),
                         json::field("desired", &R::desired),
                         json::field("commands", &R::commands, json::kDefault),
                         json::field("transition", &R::transition),
                         json::field("config_version", &R::config_version),
                         json::field("programme", &R::programme),
                         json::field("next_heartbeat_s", &R::next_heartbeat_s));
}

}  // namespace kestrun_broadcaster_core::backend
