#include "api/radio.hpp"

namespace kestrun_broadcaster_core::api {

bool is_mp3_format(std::string_view format) {
  if (format.size() != 3) return false;
  constexpr std::string_view mp3 = "mp3";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = format[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != mp3[i]) return false;
  }
  return true;
}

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
