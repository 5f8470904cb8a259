#include "api/radio.hpp"

#include "util/text.hpp"

namespace kestrun_broadcaster_core::api {

bool is_mp3_format(std::string_view format) { return util::ascii_iequals(format, "mp3"); }

StreamInfo StreamInfo::from(const backend::StreamWire& wire) {
  return StreamInfo{
      .id = wire.id,
      .name = wire.name,
      .mount = wire.mount,
      .bitrate = wire.bitrate,
      .format = wire.format,
      // The backend may allow a stream this device cannot encode.
      .supported = wire.supported && is_mp3_format(wire.format),
  };
}

std::vector<StreamInfo> StreamInfo::from_list(const std::vector<backend::StreamWire>& wires) {
  std::vector<StreamInfo> out;
  out.reserve(wires.size());
  for (const auto& w : wires) out.push_back(from(w));
  return out;
}

}  // namespace kestrun_broadcaster_core::api
