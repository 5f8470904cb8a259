#include "backend/records.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <array>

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

bool is_lame_sample_rate(std::uint32_t hz) {
  static constexpr std::array<std::uint32_t, 9> kRates{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  return std::find(kRates.begin(), kRates.end(), hz) != kRates.end();
}

bool is_lame_bitrate(std::uint32_t kbps, std::uint32_t sample_rate) {
  // LAME picks the MPEG version from the sample rate and, asked for a rate
  // that version lacks, quietly encodes at the nearest one it has.
  static constexpr std::array<std::uint32_t, 14> kMpeg1{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr std::array<std::uint32_t, 14> kMpeg2{8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr std::array<std::uint32_t, 8> kMpeg25{8, 16, 24, 32, 40, 48, 56, 64};
  const auto in = [kbps](const auto& rates) { return std::find(rates.begin(), rates.end(), kbps) != rates.end(); };
  switch (sample_rate) {
    case 32000:
    case 44100:
    case 48000:
      return in(kMpeg1);
    case 16000:
    case 22050:
    case 24000:
      return in(kMpeg2);
    case 8000:
    case 11025:
    case 12000:
      return in(kMpeg25);
    default:
      return false;
  }
}

namespace {

std::string count_of(std::size_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

}  // namespace

ConfigCleaning clean_config(DeviceConfig& config) {
  ConfigCleaning out;
  out.names_cut = clean_names(config);
  auto& dropped = out.dropped;

  const auto portless = std::erase_if(config.targets, [](const api::TargetInfo& t) { return t.port == 0; });
  if (portless > 0) dropped.push_back(count_of(portless, "target") + " without a port 1-65535");
  if (config.targets.size() > kMaxTargets) {
    dropped.push_back(count_of(config.targets.size() - kMaxTargets, "target") + " over the cap of " +
                      std::to_string(kMaxTargets));
    config.targets.resize(kMaxTargets);
  }
  if (config.channels.size() > kMaxChannels) {
    dropped.push_back(count_of(config.channels.size() - kMaxChannels, "channel") + " over the cap of " +
                      std::to_string(kMaxChannels));
    config.channels.resize(kMaxChannels);
  }
  std::size_t keep = std::min(config.streams.size(), kMaxStreams);
  if (!config.targets.empty()) keep = std::min(keep, kMaxOutputs / config.targets.size());
  if (config.streams.size() > keep) {
    dropped.push_back(count_of(config.streams.size() - keep, "stream") + " over the caps of " +
                      std::to_string(kMaxStreams) + " streams and " + std::to_string(kMaxOutputs) + " outputs");
    config.streams.resize(keep);
  }
  if (!is_lame_sample_rate(config.audio.sample_rate)) {
    dropped.push_back("sample rate " + std::to_string(config.audio.sample_rate) + " Hz replaced by " +
                      std::to_string(kDefaultSampleRate));
    config.audio.sample_rate = kDefaultSampleRate;
  }
  if (config.audio.channels != 1 && config.audio.channels != 2) {
    dropped.push_back(std::to_string(config.audio.channels) + " channels replaced by " +
                      std::to_string(kDefaultChannels));
    config.audio.channels = kDefaultChannels;
  }
  // Left as the backend sent them: whether a stream may be sent is decided
  // where it is read (at the sample rate kept above, the one the encoder is
  // built for), so the backend's own refusal stays the reason shown first.
  std::size_t odd_rates = 0;
  for (const auto& s : config.streams) {
    if (s.supported && !is_lame_bitrate(s.bitrate, config.audio.sample_rate)) ++odd_rates;
  }
  if (odd_rates > 0) dropped.push_back(count_of(odd_rates, "stream") + " at a bit rate MP3 cannot be sent at");
  return out;
}

namespace {

// Why `value` cannot be an identifier, if it cannot.
std::optional<std::string> fault(std::string_view value, std::string_view field, bool controls_allowed = false) {
  if (util::longer_than(value, kIdentifierChars)) {
    return std::string(field) + " is longer than " + std::to_string(kIdentifierChars) + " characters";
  }
  if (controls_allowed) return std::nullopt;
  // C1 as well: a mount holding one would otherwise fail only when its
  // output connects.
  if (util::has_control_character(value)) return std::string(field) + " holds a control character";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> identifier_fault(const DeviceConfig& config) {
  // Kept whole, and matched against the heartbeats' as before; the client
  // only refuses to send it back in a head.
  if (auto f = fault(config.config_version, "config_version", true)) return f;
  if (auto f = fault(config.radio.codename, "radio.codename")) return f;
  if (auto f = fault(config.source.username, "source.username")) return f;
  if (config.min_app_version) {
    if (auto f = fault(*config.min_app_version, "min_app_version")) return f;
  }
  if (config.channel) {
    if (auto f = fault(config.channel->slug, "channel.slug")) return f;
  }
  for (const auto& c : config.channels) {
    if (auto f = fault(c.slug, "channels.slug")) return f;
  }
  for (const auto& s : config.streams) {
    if (auto f = fault(s.mount, "streams.mount")) return f;
    if (auto f = fault(s.format, "streams.format")) return f;
  }
  for (const auto& t : config.targets) {
    if (auto f = fault(t.host, "targets.host")) return f;
  }
  return std::nullopt;
}

std::optional<std::string> identifier_fault(std::string_view value, std::string_view field) {
  return fault(value, field);
}

std::optional<std::string> identifier_fault(const Desired& desired) {
  if (!desired.input_device) return std::nullopt;
  return fault(*desired.input_device, "desired.input_device");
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
