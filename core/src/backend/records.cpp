#include "backend/records.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace kestrun_broadcaster_core::backend {

bool clean_name(std::string& name, std::size_t max_chars) {
  auto cleaned = util::clean_capped(name, max_chars);
  name = std::move(cleaned.text);
  return cleaned.cut;
}

std::vector<std::string> clean_names(DeviceConfig& config) {
  std::vector<std::string> cut;
  auto note = [&cut](bool was_cut, const char* field) {
    if (was_cut && std::find(cut.begin(), cut.end(), field) == cut.end()) cut.emplace_back(field);
  };
  note(clean_name(config.radio.name), "radio.name");
  if (config.channel) note(clean_name(config.channel->name), "channel.name");
  for (auto& c : config.channels) note(clean_name(c.name), "channels.name");
  for (auto& s : config.streams) note(clean_name(s.name), "streams.name");
  for (auto& t : config.targets) note(clean_name(t.name), "targets.name");
  return cut;
}

}  // namespace kestrun_broadcaster_core::backend

// The readers and writers are generated from the descriptions in the header.
// Instantiating them here builds them once inside the parsing library, where
// the fuzzing build checks them with its own compiler.
namespace kestrun_broadcaster_core::json {

template struct Codec<backend::SourceCreds>;
template struct Codec<backend::AudioWire>;
template struct Codec<backend::MetadataWire>;
template struct Codec<backend::DeviceConfig>;
template struct Codec<backend::Transition>;
template struct Codec<backend::Desired>;
template struct Codec<backend::TransitionAck>;
template struct Codec<backend::AckState>;

}  // namespace kestrun_broadcaster_core::json
