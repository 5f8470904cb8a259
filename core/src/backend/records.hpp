#pragma once
// The backend's records that the device also keeps in "state.json": the device
// configuration with its source credentials, audio and title settings, the
// handover it takes part in, the desired state and its acknowledgement of the
// handover. Each record has one reader, used for backend replies and for the
// state file alike, and one writer.
//
// The configuration keeps its source password in memory, but no writer ever
// puts it anywhere: the state file holds the user name alone and the password
// lives in the secret store. A configuration read back from the file therefore
// has an empty password.

#include "api/radio.hpp"
#include "backend/records_stream.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::backend {

// The credentials the streaming servers expect from this device.
struct SourceCreds {
  std::string username;
  std::string password;  // read, never written

  bool operator==(const SourceCreds&) const = default;
};

inline constexpr auto json_record(const SourceCreds*) {
  using R = SourceCreds;
  return json::record<R>("SourceCreds",
                         json::field("username", &R::username),
                         json::field("password", &R::password, json::kDefault | json::kSkipWrite));
}

inline constexpr std::uint32_t kDefaultSampleRate = 44100;
inline constexpr std::uint16_t kDefaultChannels = 2;

// The audio format of the broadcast.
struct AudioWire {
  std::uint32_t sample_rate = kDefaultSampleRate;  // Hz
  std::uint16_t channels = kDefaultChannels;

  bool operator==(const AudioWire&) const = default;
};

inline constexpr auto json_record(const AudioWire*) {
  using R = AudioWire;
  return json::record<R>("AudioWire",
                         json::field("sample_rate", &R::sample_rate, json::kDefault),
                         json::field("channels", &R::channels, json::kDefault));
}

// Title settings.
struct MetadataWire {
  // The programme name serves as the title when the user set neither a title
  // nor a title file.
  bool programme_fallback = true;

  bool operator==(const MetadataWire&) const = default;
};

inline constexpr auto json_record(const MetadataWire*) {
  using R = MetadataWire;
  return json::record<R>("MetadataWire",
                         json::field("programme_fallback", &R::programme_fallback, json::kDefault));
}

// The device configuration: what to stream, where, and with which credentials.
struct DeviceConfig {
  std::string config_version;  // reported in heartbeats, sent as If-None-Match
  api::RadioRef radio;
  SourceCreds source;
  std::vector<StreamWire> streams;
  std::vector<api::TargetInfo> targets;  // every supported stream goes to each
  AudioWire audio;
  MetadataWire metadata;
  std::optional<std::string> min_app_version;  // oldest version allowed on air
  std::optional<api::ChannelRef> channel;      // the channel this device serves
  std::vector<api::ChannelRef> channels;       // the channels the user can pick

  bool operator==(const DeviceConfig&) const = default;
};

inline constexpr auto json_record(const DeviceConfig*) {
  using R = DeviceConfig;
  return json::record<R>("DeviceConfig",
                         json::field("config_version", &R::config_version),
                         json::field("radio", &R::radio),
                         json::field("source", &R::source),
                         json::field("streams", &R::streams, json::kDefault),
                         json::field("targets", &R::targets, json::kDefault),
                         json::field("audio", &R::audio, json::kDefault),
                         json::field("metadata", &R::metadata, json::kDefault),
                         json::field("min_app_version", &R::min_app_version),
                         json::field("channel", &R::channel),
                         json::field("channels", &R::channels, json::kDefault));
}

// The backend's names reach the snapshot, the window and log lines: each is
// one line without control characters and at most this long.
inline constexpr std::size_t kNameChars = 200;
// The programme serves as a title, which has this cap anyway.
inline constexpr std::size_t kProgrammeChars = 256;

// Cleans `name` in place to one line of at most `max_chars` characters;
// whether the cap cut it.
bool clean_name(std::string& name, std::size_t max_chars = kNameChars);

// Cleans the names of the radio, the channels, the streams and the targets.
// The field names that were cut ("radio.name", "streams.name", ...), each
// once, so the caller can warn. Identifiers (codename, slug, mount, host)
// are left as they are: the backend matches them byte for byte.
std::vector<std::string> clean_names(DeviceConfig& config);

// Limits far above any real radio, so that a configuration can neither grow
// the snapshot, the state file and the outputs without bound nor size the
// engine's buffers from a number nobody checked.
inline constexpr std::size_t kMaxStreams = 16;
inline constexpr std::size_t kMaxTargets = 16;
inline constexpr std::size_t kMaxOutputs = 64;  // streams x targets
inline constexpr std::size_t kMaxChannels = 256;

// The rates LAME encodes at, and whether it encodes a constant bit rate
// (kbit/s) at a sample rate as it is: 32 to 320 at 32,000 to 48,000 Hz,
// 8 to 160 at 16,000 to 24,000 Hz, 8 to 64 at 8,000 to 12,000 Hz, each from
// its own table; never at a sample rate it does not take.
bool is_lame_sample_rate(std::uint32_t hz);
bool is_lame_bitrate(std::uint32_t kbps, std::uint32_t sample_rate);

// What `clean_config` changed, each a short text for one WARN and the
// snapshot's warning ("3 streams over the cap of 16").
struct ConfigCleaning {
  std::vector<std::string> names_cut;  // as `clean_names` gives them
  std::vector<std::string> dropped;    // what was removed or replaced

  bool trimmed() const { return !dropped.empty(); }
};

// `clean_names`, then the limits: targets without a usable port dropped, the
// channels, streams and targets past their caps dropped (the last streams first, until
// every stream goes to every target within `kMaxOutputs`), a rate LAME does
// not encode or a channel count other than 1 or 2 replaced by the default. A
// stream at a bit rate LAME does not encode at the kept sample rate stays
// listed as it came, and is counted in `dropped`: its readers show it but
// never send it (`is_lame_bitrate`). Runs on a fetched configuration and on
// the one read back from the state file; the second cleaning changes nothing
// and notes only those streams again.
ConfigCleaning clean_config(DeviceConfig& config);

// Identifiers are matched byte for byte and never cut; one longer than any
// real one or holding a control character (tab included) spoils the record.
inline constexpr std::size_t kIdentifierChars = 256;

// The first identifier of `config` that breaks that rule, as "streams.mount
// is longer than 256 characters"; none when all hold. The config_version may
// hold a control character: it is then never sent back as If-None-Match. The
// source user name is kept whole in "state.json" and sent as it is, so it
// counts as one too.
std::optional<std::string> identifier_fault(const DeviceConfig& config);

// The same rule for one value, named `field` in the text.
std::optional<std::string> identifier_fault(std::string_view value, std::string_view field);

// A handover of the air that concerns this device. A state or part that this
// version does not know reads as unknown or other and is kept in that form.
struct Transition {
  std::string id;  // echoed in the acknowledgement
  api::TransitionState state = api::TransitionState::Unknown;
  std::optional<api::TransitionPart> your_part;

  bool operator==(const Transition&) const = default;
};

inline constexpr auto json_record(const Transition*) {
  using R = Transition;
  return json::record<R>("Transition",
                         json::field("id", &R::id),
                         json::field("state", &R::state),
                         json::field("your_part", &R::your_part));
}

// The state the backend wants the device in.
struct Desired {
  api::Role role = api::Role::Standby;
  float gain_db = 0.0f;
  std::optional<std::string> input_device;  // absent: the system default input

  bool operator==(const Desired&) const = default;
};

inline constexpr auto json_record(const Desired*) {
  using R = Desired;
  return json::record<R>("Desired",
                         json::field("role", &R::role, json::kDefault),
                         // A gain too large for 32 bits would be kept as an infinity
                         // and saved as null, which no later reading accepts.
                         json::field("gain_db", &R::gain_db, json::kDefault | json::kFinite),
                         json::field("input_device", &R::input_device));
}

// The desired input device is an identifier too (`kIdentifierChars`).
std::optional<std::string> identifier_fault(const Desired& desired);

// What this device has done in a handover.
enum class AckState : std::uint8_t {
  Released,   // stopped its outputs and gave the air up
  Connected,  // its outputs are connected and it has taken the air
};

inline constexpr auto json_enum(const AckState*) {
  return json::enumeration<AckState>({{AckState::Released, "released", "Released"},
                                      {AckState::Connected, "connected", "Connected"}});
}

// This device's acknowledgement of its part in a handover, sent with the
// heartbeats until the handover ends.
struct TransitionAck {
  std::string id;  // the acknowledged transition's id
  AckState state = AckState::Released;

  bool operator==(const TransitionAck&) const = default;
};

inline constexpr auto json_record(const TransitionAck*) {
  using R = TransitionAck;
  return json::record<R>("TransitionAck",
                         json::field("id", &R::id),
                         json::field("state", &R::state));
}

}  // namespace kestrun_broadcaster_core::backend
