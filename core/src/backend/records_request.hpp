#pragma once
// The bodies the device posts to the radio backend. Each is written compact,
// keys in the order listed here, every key present and absent values as null,
// except where a field is marked to be left out. 32-bit floats take their
// shortest form; a level that is not finite goes as null.

#include "api/radio.hpp"
#include "api/status.hpp"
#include "backend/records.hpp"
#include "json/codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_core::backend {

// Body of "login/", sent without a device token.
struct LoginRequest {
  std::string username;
  std::string password;
  // The codename of the radio the user picked after a reply that listed
  // several; no key at all while none was picked.
  std::optional<std::string> radio;
  std::string device_name;
  std::string os;
  std::string app_version;

  bool operator==(const LoginRequest&) const = default;
};

inline constexpr auto json_record(const LoginRequest*) {
  using R = LoginRequest;
  return json::record<R>("LoginRequest",
                         json::field("username", &R::username),
                         json::field("password", &R::password),
                         json::field("radio", &R::radio, json::kOmitAbsent),
                         json::field("device_name", &R::device_name),
                         json::field("os", &R::os),
                         json::field("app_version", &R::app_version));
}

// Body of "go-on-air/": the empty object.
struct GoOnAirRequest {
  bool operator==(const GoOnAirRequest&) const = default;
};

inline constexpr auto json_record(const GoOnAirRequest*) {
  return json::record<GoOnAirRequest>("GoOnAirRequest");
}

// Body of "channel/": the slug of the chosen channel.
struct ChannelRequest {
  std::string channel;

  bool operator==(const ChannelRequest&) const = default;
};

inline constexpr auto json_record(const ChannelRequest*) {
  using R = ChannelRequest;
  return json::record<R>("ChannelRequest", json::field("channel", &R::channel));
}

// Body of "desired/": only the settings the user just changed on this device
// have a key.
struct DesiredRequest {
  // Held as the 64-bit widening of the 32-bit gain, and written in the
  // shortest form of that: -3.2f goes as -3.200000047683716.
  std::optional<double> gain_db;
  // Outer: whether the input changed; inner: the device, none for the system
  // default input (written as null).
  std::optional<std::optional<std::string>> input_device;

  static DesiredRequest gain(float db) { return DesiredRequest{static_cast<double>(db), std::nullopt}; }
  static DesiredRequest input(std::optional<std::string> device) {
    return DesiredRequest{std::nullopt, std::optional<std::optional<std::string>>(std::move(device))};
  }

  bool operator==(const DesiredRequest&) const = default;
};

inline constexpr auto json_record(const DesiredRequest*) {
  using R = DesiredRequest;
  return json::record<R>("DesiredRequest",
                         json::field("gain_db", &R::gain_db, json::kOmitAbsent),
                         json::field("input_device", &R::input_device, json::kOmitAbsent));
}

// The audio input as a heartbeat reports it.
struct InputWire {
  std::optional<std::string> device;  // as the engine reports it; none: no device
  api::InputState state = api::InputState::None;
  std::vector<std::string> devices;  // the names of the last listing

  bool operator==(const InputWire&) const = default;
};

inline constexpr auto json_record(const InputWire*) {
  using R = InputWire;
  return json::record<R>("InputWire",
                         json::field("device", &R::device),
                         json::field("state", &R::state),
                         json::field("devices", &R::devices));
}

// One stream output as a heartbeat reports it.
struct SinkWire {
  std::int64_t stream_id = 0;
  std::string target;
  api::SinkState state = api::SinkState::Idle;
  std::optional<std::string> error;  // the readable text, not the code
  std::optional<std::string> since;  // RFC 3339

  // The reported part of an output's status; the rest stays on the device.
  static SinkWire from(const api::SinkStatus& status);

  bool operator==(const SinkWire&) const = default;
};

inline constexpr auto json_record(const SinkWire*) {
  using R = SinkWire;
  return json::record<R>("SinkWire",
                         json::field("stream_id", &R::stream_id),
                         json::field("target", &R::target),
                         json::field("state", &R::state),
                         json::field("error", &R::error),
                         json::field("since", &R::since));
}

// The levels of the last second, in dB.
struct LevelsWire {
  std::array<float, 2> rms_db{api::kLevelFloorDb, api::kLevelFloorDb};   // left, right
  std::array<float, 2> peak_db{api::kLevelFloorDb, api::kLevelFloorDb};  // left, right
  float gain_reduction_db = 0.0f;

  static LevelsWire from(const api::Levels& levels);

  bool operator==(const LevelsWire&) const = default;
};

inline constexpr auto json_record(const LevelsWire*) {
  using R = LevelsWire;
  return json::record<R>("LevelsWire",
                         json::field("rms_db", &R::rms_db),
                         json::field("peak_db", &R::peak_db),
                         json::field("gain_reduction_db", &R::gain_reduction_db));
}

// Body of "heartbeat/".
struct HeartbeatRequest {
  std::string app_version;
  std::string os;
  std::optional<std::string> config_version;  // of the configuration held; none without one
  std::uint64_t applied_rev = 0;
  api::Role role = api::Role::Standby;
  bool local_stop = false;
  std::vector<std::string> executed_commands;
  std::optional<TransitionAck> transition_ack;
  InputWire input;
  std::vector<SinkWire> sinks;
  LevelsWire levels;
  std::optional<std::string> title;

  bool operator==(const HeartbeatRequest&) const = default;
};

inline constexpr auto json_record(const HeartbeatRequest*) {
  using R = HeartbeatRequest;
  return json::record<R>("HeartbeatRequest",
                         json::field("app_version", &R::app_version),
                         json::field("os", &R::os),
                         json::field("config_version", &R::config_version),
                         json::field("applied_rev", &R::applied_rev),
                         json::field("role", &R::role),
                         json::field("local_stop", &R::local_stop),
                         json::field("executed_commands", &R::executed_commands),
                         json::field("transition_ack", &R::transition_ack),
                         json::field("input", &R::input),
                         json::field("sinks", &R::sinks),
                         json::field("levels", &R::levels),
                         json::field("title", &R::title));
}

}  // namespace kestrun_broadcaster_core::backend
