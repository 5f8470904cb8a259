#pragma once
// The whole observable state of the device in one plain value, and the reply of
// a successful log-in. The core engine builds a snapshot whenever something may
// have changed and publishes it only when it differs from the last one, so the
// member-wise equality here decides what the window, the cloud link and
// "snapshot.json" get to see. Written, never read.

#include "api/error.hpp"
#include "api/profile.hpp"
#include "api/radio.hpp"
#include "api/status.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrun_broadcaster_core::api {

struct Snapshot {
  std::string app_version;
  bool logged_in = false;  // holds both a device token and a device id
  std::optional<RadioRef> radio;
  std::optional<std::string> device_id;
  std::string device_name;
  BackendStatus backend;
  Role role = Role::Standby;
  bool local_stop = false;
  std::uint64_t desired_rev = 0;
  std::uint64_t applied_rev = 0;
  float gain_db = 0.0f;
  std::optional<TransitionStatus> transition;
  InputStatus input;
  std::vector<SinkStatus> sinks;
  std::vector<StreamInfo> streams;
  std::vector<TargetInfo> targets;
  TitleStatus title;
  std::optional<std::string> config_version;
  bool update_required = false;
  std::optional<CoreError> last_error;
  std::optional<Blocker> go_on_air_blocker;
  bool busy = false;  // broadcasting or taking part in a handover
  std::optional<std::string> pinned_input;
  std::vector<Warning> warnings;
  bool dev_inputs = false;
  LoudnessStatus loudness;
  std::optional<Mode> mode;  // absent until the user has chosen
  std::vector<ServerProfile> profiles;
  bool sending = false;  // some sink is connected
  std::optional<Blocker> not_sending_reason;
  std::optional<ChannelRef> channel;
  std::vector<ChannelRef> channels;
  std::optional<std::string> channel_pending;  // slug of a change not yet applied

  bool operator==(const Snapshot&) const = default;
};

inline constexpr auto json_record(const Snapshot*) {
  using R = Snapshot;
  return json::record<R>(
      "Snapshot", json::field("appVersion", &R::app_version), json::field("loggedIn", &R::logged_in),
      json::field("radio", &R::radio), json::field("deviceId", &R::device_id),
      json::field("deviceName", &R::device_name), json::field("backend", &R::backend),
      json::field("role", &R::role), json::field("localStop", &R::local_stop),
      json::field("desiredRev", &R::desired_rev), json::field("appliedRev", &R::applied_rev),
      json::field("gainDb", &R::gain_db), json::field("transition", &R::transition),
      json::field("input", &R::input), json::field("sinks", &R::sinks), json::field("streams", &R::streams),
      json::field("targets", &R::targets), json::field("title", &R::title),
      json::field("configVersion", &R::config_version), json::field("updateRequired", &R::update_required),
      json::field("lastError", &R::last_error), json::field("goOnAirBlocker", &R::go_on_air_blocker),
      json::field("busy", &R::busy), json::field("pinnedInput", &R::pinned_input),
      json::field("warnings", &R::warnings), json::field("devInputs", &R::dev_inputs),
      json::field("loudness", &R::loudness), json::field("mode", &R::mode), json::field("profiles", &R::profiles),
      json::field("sending", &R::sending), json::field("notSendingReason", &R::not_sending_reason),
      json::field("channel", &R::channel), json::field("channels", &R::channels),
      json::field("channelPending", &R::channel_pending));
}

// The reply of a successful log-in: either logged in for one radio, or the
// list of radios the user must choose from before logging in again.
struct LoginOutcome {
  struct LoggedIn {
    RadioRef radio;
    std::string device_id;
    bool operator==(const LoggedIn&) const = default;
  };
  struct ChooseRadio {
    std::vector<RadioRef> radios;
    bool operator==(const ChooseRadio&) const = default;
  };

  std::variant<LoggedIn, ChooseRadio> value;

  static LoginOutcome logged_in(RadioRef radio, std::string device_id) {
    return LoginOutcome{LoggedIn{std::move(radio), std::move(device_id)}};
  }
  static LoginOutcome choose_radio(std::vector<RadioRef> radios) {
    return LoginOutcome{ChooseRadio{std::move(radios)}};
  }

  bool operator==(const LoginOutcome&) const = default;
};

}  // namespace kestrun_broadcaster_core::api

namespace kestrun_broadcaster_core::json {

// Internally tagged: "kind" first ("loggedIn" or "chooseRadio"), then the
// variant's own keys. Written only.
template <>
struct Codec<api::LoginOutcome> {
  static void write(Writer& w, const api::LoginOutcome& outcome);
};

}  // namespace kestrun_broadcaster_core::json
