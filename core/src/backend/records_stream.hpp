#pragma once
// One stream of the radio as the backend's device configuration lists it. The
// configuration is also cached in "state.json", so the same record is read
// from backend replies and from the state file, and written back to the file.

#include "api/radio.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <string>

namespace kestrun_broadcaster_core::backend {

// The format of a stream whose record leaves it out.
std::string default_format();

struct StreamWire {
  std::int64_t id = 0;
  std::string name;
  std::string mount;
  std::uint32_t bitrate = 0;  // kbit/s
  std::string format = default_format();
  bool supported = true;  // whether the backend lets this device send it

  bool operator==(const StreamWire&) const = default;
};

inline constexpr auto json_record(const StreamWire*) {
  using R = StreamWire;
  return json::record<R>("StreamWire",
                         json::field("id", &R::id),
                         json::field("name", &R::name, json::kDefault),
                         json::field("mount", &R::mount),
                         json::field("bitrate", &R::bitrate),
                         json::field("format", &R::format, json::kDefault),
                         json::field("supported", &R::supported, json::kDefault));
}

// The stream as the snapshot shows it (`api::StreamInfo::from`): marked
// supported only when the backend allows it and this device can encode it.
api::StreamInfo to_stream_info(const StreamWire& wire);

}  // namespace kestrun_broadcaster_core::backend
