#pragma once
// The small records through which the rest of the system reports what it
// observes: meter levels, input and output states, the device list, the
// loudness settings, the title, the backend's reachability, warnings and the
// result of a connection test. Each has exactly one JSON form (camelCase keys
// in declaration order, every key written, absent values as null), used in the
// snapshot, in IPC replies and events, in "snapshot.json" and, as a value tree,
// by the cloud link. Only `LoudnessStatus` is ever read back (from "state.json").
//
// Equality is the defaulted member-wise one: texts by bytes, floats numerically
// (a NaN never equals itself, 0.0 equals -0.0). `Levels`, `InputDeviceInfo` and
// `ConnectionTest` deliberately have none: nothing compares them.

#include "api/error.hpp"
#include "json/codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrun_broadcaster_core::api {

// ---- Levels -----------------------------------------------------------------------

// The floor of the meters, in dBFS.
inline constexpr float kLevelFloorDb = -120.0f;

// Live meter levels; the default value is the silent one the level channel
// starts with.
struct Levels {
  std::array<float, 2> rms_db{kLevelFloorDb, kLevelFloorDb};   // left, right
  std::array<float, 2> peak_db{kLevelFloorDb, kLevelFloorDb};  // left, right
  float gain_reduction_db = 0.0f;
  std::optional<float> loudness_lufs;
  float agc_gain_db = 0.0f;
};

inline constexpr auto json_record(const Levels*) {
  using R = Levels;
  return json::record<R>("Levels", json::field("rmsDb", &R::rms_db), json::field("peakDb", &R::peak_db),
                         json::field("gainReductionDb", &R::gain_reduction_db),
                         json::field("loudnessLufs", &R::loudness_lufs), json::field("agcGainDb", &R::agc_gain_db));
}

// ---- InputStatus ------------------------------------------------------------------

enum class InputState { Ok, Lost, Opening, None };

inline constexpr auto json_enum(const InputState*) {
  return json::enumeration<InputState>({{InputState::Ok, "ok", "Ok"},
                                        {InputState::Lost, "lost", "Lost"},
                                        {InputState::Opening, "opening", "Opening"},
                                        {InputState::None, "none", "None"}});
}

struct InputStatus {
  std::optional<std::string> device;  // absent: the system's default input
  InputState state = InputState::None;
  std::optional<std::string> error;
  std::optional<std::string> error_code;  // "app_not_running", "device_unavailable"
  bool operator==(const InputStatus&) const = default;
};

inline constexpr auto json_record(const InputStatus*) {
  using R = InputStatus;
  return json::record<R>("InputStatus", json::field("device", &R::device), json::field("state", &R::state),
                         json::field("error", &R::error), json::field("errorCode", &R::error_code));
}

// ---- SinkStatus -------------------------------------------------------------------

enum class SinkState { Connected, Connecting, AuthFailed, MountBusy, Unreachable, Error, Idle, Unsupported };

inline constexpr auto json_enum(const SinkState*) {
  return json::enumeration<SinkState>({{SinkState::Connected, "connected", "Connected"},
                                       {SinkState::Connecting, "connecting", "Connecting"},
                                       {SinkState::AuthFailed, "auth_failed", "AuthFailed"},
                                       {SinkState::MountBusy, "mount_busy", "MountBusy"},
                                       {SinkState::Unreachable, "unreachable", "Unreachable"},
                                       {SinkState::Error, "error", "Error"},
                                       {SinkState::Idle, "idle", "Idle"},
                                       {SinkState::Unsupported, "unsupported", "Unsupported"}});
}

struct SinkStatus {
  std::int64_t stream_id = 0;
  std::string stream_name;
  std::string mount;
  std::uint32_t bitrate = 0;  // kbit/s
  std::string target;
  SinkState state = SinkState::Idle;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  std::optional<std::string> since;  // RFC 3339, UTC, whole seconds
  std::uint64_t bytes_sent = 0;
  std::uint32_t reconnects = 0;
  std::optional<std::string> profile_id;  // stand-alone outputs only
  std::optional<std::string> listen_url;
  bool operator==(const SinkStatus&) const = default;
};

inline constexpr auto json_record(const SinkStatus*) {
  using R = SinkStatus;
  return json::record<R>(
      "SinkStatus", json::field("streamId", &R::stream_id), json::field("streamName", &R::stream_name),
      json::field("mount", &R::mount), json::field("bitrate", &R::bitrate), json::field("target", &R::target),
      json::field("state", &R::state), json::field("errorCode", &R::error_code), json::field("error", &R::error),
      json::field("since", &R::since), json::field("bytesSent", &R::bytes_sent),
      json::field("reconnects", &R::reconnects), json::field("profileId", &R::profile_id),
      json::field("listenUrl", &R::listen_url));
}

// ---- InputDeviceInfo --------------------------------------------------------------

enum class InputDeviceKind { Input, Loopback, Application };

inline constexpr auto json_enum(const InputDeviceKind*) {
  return json::enumeration<InputDeviceKind>({{InputDeviceKind::Input, "input", "Input"},
                                             {InputDeviceKind::Loopback, "loopback", "Loopback"},
                                             {InputDeviceKind::Application, "application", "Application"}});
}

struct InputDeviceInfo {
  std::string name;  // the input device id
  bool is_default = false;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  InputDeviceKind kind = InputDeviceKind::Input;
};

inline constexpr auto json_record(const InputDeviceInfo*) {
  using R = InputDeviceInfo;
  return json::record<R>("InputDeviceInfo", json::field("name", &R::name), json::field("isDefault", &R::is_default),
                         json::field("sampleRate", &R::sample_rate), json::field("channels", &R::channels),
                         json::field("kind", &R::kind));
}

// ---- LoudnessStatus ---------------------------------------------------------------

// The leveller's settings. The record holds any value; the setters enforce the
// ranges. Every key may be missing on reading and then takes the default here.
struct LoudnessStatus {
  bool enabled = false;
  float target_lufs = -16.0f;
  float max_gain_db = 12.0f;
  bool operator==(const LoudnessStatus&) const = default;
};

inline constexpr auto json_record(const LoudnessStatus*) {
  using R = LoudnessStatus;
  return json::record<R>("LoudnessStatus", json::field("enabled", &R::enabled, json::kDefault),
                         json::field("targetLufs", &R::target_lufs, json::kDefault),
                         json::field("maxGainDb", &R::max_gain_db, json::kDefault));
}

// ---- TitleStatus ------------------------------------------------------------------

enum class TitleSource { Manual, NowPlayingFile, Programme, None };

inline constexpr auto json_enum(const TitleSource*) {
  return json::enumeration<TitleSource>({{TitleSource::Manual, "manual", "Manual"},
                                         {TitleSource::NowPlayingFile, "now_playing_file", "NowPlayingFile"},
                                         {TitleSource::Programme, "programme", "Programme"},
                                         {TitleSource::None, "none", "None"}});
}

struct TitleStatus {
  std::optional<std::string> current;
  TitleSource source = TitleSource::None;
  std::optional<std::string> manual;
  std::optional<std::string> nowplaying_file;
  std::optional<std::string> programme;
  bool operator==(const TitleStatus&) const = default;
};

inline constexpr auto json_record(const TitleStatus*) {
  using R = TitleStatus;
  return json::record<R>("TitleStatus", json::field("current", &R::current), json::field("source", &R::source),
                         json::field("manual", &R::manual), json::field("nowplayingFile", &R::nowplaying_file),
                         json::field("programme", &R::programme));
}

// ---- BackendStatus ----------------------------------------------------------------

struct BackendStatus {
  std::string url;
  bool reachable = false;
  std::optional<std::string> last_ok;            // RFC 3339
  std::optional<std::string> unreachable_since;  // RFC 3339
  std::optional<CoreError> last_error;
  bool revoked = false;
  bool operator==(const BackendStatus&) const = default;
};

inline constexpr auto json_record(const BackendStatus*) {
  using R = BackendStatus;
  return json::record<R>("BackendStatus", json::field("url", &R::url), json::field("reachable", &R::reachable),
                         json::field("lastOk", &R::last_ok), json::field("unreachableSince", &R::unreachable_since),
                         json::field("lastError", &R::last_error), json::field("revoked", &R::revoked));
}

// ---- Warning ----------------------------------------------------------------------

// KeychainLocked: a kept log-in whose device token the keychain cannot give
// now; the detail says why. ConfigTrimmed: the device configuration went past
// a limit or held a number this program cannot use; the detail says what was
// dropped or replaced.
enum class WarningCode { SecretsFile, KeychainLocked, ConfigTrimmed };

inline constexpr auto json_enum(const WarningCode*) {
  return json::enumeration<WarningCode>({{WarningCode::SecretsFile, "secrets_file", "SecretsFile"},
                                         {WarningCode::KeychainLocked, "keychain_locked", "KeychainLocked"},
                                         {WarningCode::ConfigTrimmed, "config_trimmed", "ConfigTrimmed"}});
}

struct Warning {
  WarningCode code = WarningCode::SecretsFile;
  std::string detail;
  bool operator==(const Warning&) const = default;
};

inline constexpr auto json_record(const Warning*) {
  using R = Warning;
  return json::record<R>("Warning", json::field("code", &R::code), json::field("detail", &R::detail));
}

// ---- ConnectionTest ---------------------------------------------------------------

struct ConnectionTest {
  bool ok = false;
  std::optional<std::string> error_code;
  std::optional<std::string> detail;
  std::optional<std::string> server;  // what the probe of the server found
  std::uint64_t elapsed_ms = 0;
};

inline constexpr auto json_record(const ConnectionTest*) {
  using R = ConnectionTest;
  return json::record<R>("ConnectionTest", json::field("ok", &R::ok), json::field("errorCode", &R::error_code),
                         json::field("detail", &R::detail), json::field("server", &R::server),
                         json::field("elapsedMs", &R::elapsed_ms));
}

}  // namespace kestrun_broadcaster_core::api
