#pragma once
// What the radio backend tells the device about the radio it broadcasts for:
// the radio, its channels, the streaming servers the device feeds, the streams
// it encodes and the handover of the air between devices. The same readers and
// writers serve backend replies, "state.json", the snapshot and the IPC
// replies, so a record reads and writes alike wherever it travels.

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::api {

struct RadioRef {
  std::string codename;
  std::string name;

  bool operator==(const RadioRef&) const = default;
};

inline constexpr auto json_record(const RadioRef*) {
  using R = RadioRef;
  return json::record<R>("RadioRef",
                         json::field("codename", &R::codename),
                         json::field("name", &R::name, json::kDefault));
}

// One channel of the radio; the slug names it in channel-change requests.
struct ChannelRef {
  std::string slug;
  std::string name;

  bool operator==(const ChannelRef&) const = default;
};

inline constexpr auto json_record(const ChannelRef*) {
  using R = ChannelRef;
  return json::record<R>("ChannelRef",
                         json::field("slug", &R::slug),
                         json::field("name", &R::name, json::kDefault));
}

// One streaming server assigned by the backend. Stream outputs and their
// statuses refer to it by name.
struct TargetInfo {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;

  bool operator==(const TargetInfo&) const = default;
};

inline constexpr auto json_record(const TargetInfo*) {
  using R = TargetInfo;
  return json::record<R>("TargetInfo",
                         json::field("name", &R::name, json::kDefault),
                         json::field("host", &R::host, json::kDefault),
                         json::field("port", &R::port, json::kDefault),
                         json::field("tls", &R::tls, json::kDefault));
}

// The device's on-air role. No catch-all: an unknown role fails the reading.
// The first enumerator is not a safe default; records name theirs explicitly.
enum class Role : std::uint8_t { OnAir, Standby };

inline constexpr auto json_enum(const Role*) {
  return json::enumeration<Role>({{Role::OnAir, "on_air", "OnAir"}, {Role::Standby, "standby", "Standby"}});
}

// The state of a handover. A state this version does not know reads as
// `Unknown` and is kept in that form, so a newer backend never makes a reply
// or the state file unreadable.
enum class TransitionState : std::uint8_t { Requested, Released, Completed, Failed, Cancelled, Unknown };

inline constexpr auto json_enum(const TransitionState*) {
  return json::enumeration<TransitionState>({{TransitionState::Requested, "requested", "Requested"},
                                             {TransitionState::Released, "released", "Released"},
                                             {TransitionState::Completed, "completed", "Completed"},
                                             {TransitionState::Failed, "failed", "Failed"},
                                             {TransitionState::Cancelled, "cancelled", "Cancelled"},
                                             {TransitionState::Unknown, "unknown", "Unknown"}});
}
inline constexpr auto json_enum_fallback(const TransitionState*) { return TransitionState::Unknown; }

// This device's part in a handover; any part but release and take is `Other`.
enum class TransitionPart : std::uint8_t { Release, Take, Other };

inline constexpr auto json_enum(const TransitionPart*) {
  return json::enumeration<TransitionPart>({{TransitionPart::Release, "release", "Release"},
                                            {TransitionPart::Take, "take", "Take"},
                                            {TransitionPart::Other, "other", "Other"}});
}
inline constexpr auto json_enum_fallback(const TransitionPart*) { return TransitionPart::Other; }

// One stream of the radio as the window sees it. Written, never read.
struct StreamInfo {
  std::int64_t id = 0;
  std::string name;
  std::string mount;
  std::uint32_t bitrate = 0;  // kbit/s
  std::string format;
  bool supported = false;  // this device can send the stream

  // From the backend's record of a stream: the module that owns that record
  // defines `to_stream_info` for it (backend/records_stream.hpp), so these
  // records include nothing of the backend.
  template <class Wire>
    requires requires(const Wire& w) { to_stream_info(w); }
  static StreamInfo from(const Wire& wire) {
    return to_stream_info(wire);
  }
  // The configuration's streams as the snapshot shows them, one for one, in order.
  template <class Wire>
    requires requires(const Wire& w) { to_stream_info(w); }
  static std::vector<StreamInfo> from_list(const std::vector<Wire>& wires) {
    std::vector<StreamInfo> out;
    out.reserve(wires.size());
    for (const auto& w : wires) out.push_back(to_stream_info(w));
    return out;
  }

  bool operator==(const StreamInfo&) const = default;
};

inline constexpr auto json_record(const StreamInfo*) {
  using R = StreamInfo;
  return json::record<R>("StreamInfo", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("mount", &R::mount), json::field("bitrate", &R::bitrate),
                         json::field("format", &R::format), json::field("supported", &R::supported));
}

// The handover in progress as the window sees it, copied from the device
// role's transition. Written, never read.
struct TransitionStatus {
  std::string id;
  TransitionState state = TransitionState::Unknown;
  std::optional<TransitionPart> your_part;

  bool operator==(const TransitionStatus&) const = default;
};

// The backend and "state.json" spell it `your_part`; the window `yourPart`.
inline constexpr auto json_record(const TransitionStatus*) {
  using R = TransitionStatus;
  return json::record<R>("TransitionStatus", json::field("id", &R::id), json::field("state", &R::state),
                         json::field("yourPart", &R::your_part));
}

// Whether a stream's format is MP3, the only one this device can send: exactly
// three bytes, ASCII case ignored, nothing trimmed.
bool is_mp3_format(std::string_view format);

}  // namespace kestrun_broadcaster_core::api
