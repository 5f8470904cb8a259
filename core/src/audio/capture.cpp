/*
 * Turns an optional input id into a running input, and lists the inputs there are. An id is parsed
 * to a target; the tone is opened directly when dev inputs are on, and other targets go to the
 * sound server if its socket is found, otherwise to the host layer. On the host path the device's
 * default format picks a typed callback, which converts each block to floats and pushes them into
 * a ring; the caller gets the ring's consumer end together with the stream and its health object.
 * The routes are passed in, so the same steps run over whatever backends they hold.
 */
#include "audio/capture.hpp"

#include "audio/capture_alsa.hpp"
#include "audio/pulse_capture.hpp"
#include "audio/pulse_socket.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>

namespace kestrun_broadcaster_core::audio::capture {

namespace {

const log::Target& target() {
  static const log::Target t("kestrun_broadcaster_core::audio::capture");
  return t;
}

constexpr std::string_view kLoopbackPrefix = "loopback:";
constexpr std::string_view kAppPrefix = "app:";

// Returns a view into `s`, not a copy; blank or empty input gives an empty view, which
// parse_input_id relies on to reject a prefix with nothing after it.
std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// Copies the bytes instead of casting the pointer, so `p` needs no alignment for T and no aliasing
// rule is broken.
template <typename T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One sample of `F` at `p` as a float; integers become float first and are
// then scaled, nothing is clipped.
template <SampleFormat F>
float convert(const unsigned char* p) {
  if constexpr (F == SampleFormat::I8) {
    // The scale is one over the magnitude of the lowest value: -128 becomes -1.0 and 127 becomes
    // 0.9921875.
    return static_cast<float>(load<std::int8_t>(p)) * 0x1p-7f;
  } else if constexpr (F == SampleFormat::I16) {
    return static_cast<float>(load<std::int16_t>(p)) * 0x1p-15f;
  } else if constexpr (F == SampleFormat::I24) {
    // Some hosts leave the top byte of a 24-bit sample unset: extend bit 23.
    const auto raw = load<std::uint32_t>(p);
    // The left shift drops the top byte and the arithmetic right shift copies bit 23 down:
    // 0x00FFFFFF becomes 0xFFFFFF00, then -1.
    const auto v = static_cast<std::int32_t>(raw << 8) >> 8;
    return static_cast<float>(v) * 0x1p-23f;
  } else if constexpr (F == SampleFormat::I32) {
    // A float holds 24 significant bits, so large values are rounded: 2147483647 becomes exactly
    // 1.0.
    return static_cast<float>(load<std::int32_t>(p)) * 0x1p-31f;
  } else if constexpr (F == SampleFormat::I64) {
    return static_cast<float>(load<std::int64_t>(p)) * 0x1p-63f;
  } else if constexpr (F == SampleFormat::U8) {
    // Unsigned formats are silent at their midpoint, which is subtracted before scaling: 0 gives
    // -1.0, 128 gives 0.0.
    return static_cast<float>(static_cast<int>(load<std::uint8_t>(p)) - 128) * 0x1p-7f;
  } else if constexpr (F == SampleFormat::U16) {
    return static_cast<float>(static_cast<int>(load<std::uint16_t>(p)) - 32768) * 0x1p-15f;
  } else if constexpr (F == SampleFormat::U24) {
    // The mask discards whatever the top byte holds; 8388608 is the 24-bit midpoint, so 0x800000
    // gives 0.
    const auto v = static_cast<std::int32_t>(load<std::uint32_t>(p) & 0xFFFFFFu) - 8388608;
    return static_cast<float>(v) * 0x1p-23f;
  } else if constexpr (F == SampleFormat::U32) {
    // Widened to 64 bits before the subtraction, because values above 2147483647 do not fit a
    // signed 32-bit integer.
    return static_cast<float>(static_cast<std::int64_t>(load<std::uint32_t>(p)) - 2147483648LL) * 0x1p-31f;
  } else if constexpr (F == SampleFormat::U64) {
    // v - 2^63 is the same bits with the top one flipped, read as signed.
    const auto v = static_cast<std::int64_t>(load<std::uint64_t>(p) ^ (std::uint64_t{1} << 63));
    return static_cast<float>(v) * 0x1p-63f;
  } else if constexpr (F == SampleFormat::F32) {
    return load<float>(p);
  } else {
    static_assert(F == SampleFormat::F64);
    return static_cast<float>(load<double>(p));
  }
}

// The state one stream's callbacks share. Only the capture thread touches
// the producer.
struct HostFeed {
  runtime::RingProducer producer;
  // Also held by the error callback, so both callbacks report to the same object.
  std::shared_ptr<InputHealth> health;
};

// Builds the data callback for one format. The format is fixed when the stream is opened, so the
// sample loop has no per-sample switch.
template <SampleFormat F>
DataCallback typed_data_callback(std::shared_ptr<HostFeed> feed) {
  return [feed = std::move(feed)](const SampleBlock& block) {
    // A block in another format is ignored whole and does not count as data for the health object.
    if (block.format != F) return;
    constexpr std::size_t kBytes = sample_bytes(F);
    const auto* bytes = static_cast<const unsigned char*>(block.data);
    // What does not fit is dropped from the end of the block instead of making the capture thread
    // wait: with 1000 free, a block of 1024 loses its last 24 samples. One reading of the free
    // space is enough, as only this thread fills the ring.
    std::size_t todo = std::min(block.samples, feed->producer.free_space());
    // A fixed buffer on the stack keeps the callback from allocating; 1200 samples go through as
    // 512, 512 and 176.
    std::array<float, 512> chunk;
    while (todo > 0) {
      const std::size_t n = std::min(todo, chunk.size());
      for (std::size_t i = 0; i < n; ++i) chunk[i] = convert<F>(bytes + i * kBytes);
      feed->producer.push(std::span<const float>(chunk.data(), n));
      bytes += n * kBytes;
      todo -= n;
    }
    // Runs even when the ring was full and nothing was pushed: it records that the device
    // delivers, not that the samples were kept.
    feed->health->mark_data();
  };
}

// Stream errors that leave the input's health untouched; the error callback reports the other
// kinds as a failure.
bool harmless(StreamErrorKind kind) {
  return kind == StreamErrorKind::Rerouted || kind == StreamErrorKind::RealtimeRefused ||
         kind == StreamErrorKind::Xrun;
}

// Finds an input by its name or its id text. Devices that cannot record are skipped, and the first
// match in the host's order wins, so of two devices with one name the later can be reached only by
// its id.
util::Result<std::shared_ptr<HostDevice>, std::string> find_host_device(AudioHost& host, std::string_view name) {
  auto devices = host.devices();
  if (!devices) return util::err(fmt::format("listing input devices: {}", devices.error()));
  for (auto& d : *devices) {
    if (!d->supports_input()) continue;
    if (device_name(*d) == name) return d;
    if (auto id = d->id_text(); id && *id == name) return d;
  }
  return util::err(fmt::format("input device \"{}\" not found", name));
}

// Lists the host layer's inputs. A failed listing is logged and gives an empty list, not an error.
// Without `probe_formats` no device is asked for its configuration, and rate and channels stay
// absent.
std::vector<api::InputDeviceInfo> host_list(bool probe_formats, AudioHost& host) {
  std::vector<api::InputDeviceInfo> out;
  std::optional<std::string> default_name;
  if (auto d = host.default_input_device()) default_name = device_name(*d);
  auto devices = host.devices();
  if (!devices) {
    target().warn("listing input devices failed: {}", devices.error());
    return out;
  }
  for (const auto& d : *devices) {
    if (!d->supports_input()) continue;
    api::InputDeviceInfo info;
    info.name = device_name(*d);
    if (probe_formats) {
      // A device that cannot tell its configuration still appears, just without rate and channels.
      if (auto config = d->default_input_config()) {
        info.sample_rate = config->sample_rate;
        info.channels = config->channels;
      }
    }
    // The default is recognised by name, so devices sharing that name are all marked here;
    // enumerate_with then keeps the first.
    info.is_default = default_name && *default_name == info.name;
    info.kind = api::InputDeviceKind::Input;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

// The return after the switch covers a value outside the enumerators.
std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::Other: return "other";
  }
  return "other";
}

// Sorts an id into a target. No id means the default input, "app: Radio " becomes the application
// "Radio", and a prefix followed only by blanks is an error. Any other text is a device name,
// taken untrimmed, so a present but empty id is a device and not the default.
util::Result<InputTarget, std::string> parse_input_id(const std::optional<std::string>& id) {
  if (!id) return InputTarget{InputTarget::Kind::Default, {}};
  const std::string_view s = *id;
  if (s == kToneId) return InputTarget{InputTarget::Kind::Tone, {}};
  const auto prefixed = [&](std::string_view prefix, InputTarget::Kind kind) -> util::Result<InputTarget, std::string> {
    const std::string_view rest = trim_blanks(s.substr(prefix.size()));
    if (rest.empty()) return util::err(fmt::format("\"{}\" names no device", s));
    return InputTarget{kind, rest};
  };
  if (s.starts_with(kLoopbackPrefix)) return prefixed(kLoopbackPrefix, InputTarget::Kind::Loopback);
  if (s.starts_with(kAppPrefix)) return prefixed(kAppPrefix, InputTarget::Kind::App);
  return InputTarget{InputTarget::Kind::Device, s};
}

// The routes for real use. The socket lookup is stored as a function and runs at each open or
// listing, not here. The host is only pointed to, not owned.
CaptureRoutes CaptureRoutes::system() {
  CaptureRoutes routes;
  routes.host = &alsa_host();
  routes.server_socket = [] { return pulse::locate_socket().has_value(); };
  routes.server_open = pulse::server_open;
  routes.server_list = pulse::server_list;
  return routes;
}

// Gives the description, or the display text when there is none. Listing and lookup both use it,
// so a name taken from the list matches again on opening.
std::string device_name(const HostDevice& device) {
  if (auto described = device.describe()) return std::move(described).value();
  return device.display_text();
}

// Makes the two callbacks of one stream. The producer moves into the data callback's state.
// `Other` yields an empty data callback, so callers must turn that format away first, as
// open_host_input does.
std::pair<DataCallback, ErrorCallback> host_callbacks(SampleFormat format, runtime::RingProducer producer,
                                                      std::shared_ptr<InputHealth> health) {
  // Takes a copy of `health`; this must come before the next statement, which moves it away.
  auto feed = std::make_shared<HostFeed>(HostFeed{std::move(producer), health});
  ErrorCallback on_error = [health = std::move(health)](const StreamError& e) {
    if (!harmless(e.kind)) health->fail(std::string(e.text));
  };
  DataCallback on_data;
  switch (format) {
    case SampleFormat::I8: on_data = typed_data_callback<SampleFormat::I8>(std::move(feed)); break;
    case SampleFormat::I16: on_data = typed_data_callback<SampleFormat::I16>(std::move(feed)); break;
    case SampleFormat::I24: on_data = typed_data_callback<SampleFormat::I24>(std::move(feed)); break;
    case SampleFormat::I32: on_data = typed_data_callback<SampleFormat::I32>(std::move(feed)); break;
    case SampleFormat::I64: on_data = typed_data_callback<SampleFormat::I64>(std::move(feed)); break;
    case SampleFormat::U8: on_data = typed_data_callback<SampleFormat::U8>(std::move(feed)); break;
    case SampleFormat::U16: on_data = typed_data_callback<SampleFormat::U16>(std::move(feed)); break;
    case SampleFormat::U24: on_data = typed_data_callback<SampleFormat::U24>(std::move(feed)); break;
    case SampleFormat::U32: on_data = typed_data_callback<SampleFormat::U32>(std::move(feed)); break;
    case SampleFormat::U64: on_data = typed_data_callback<SampleFormat::U64>(std::move(feed)); break;
    case SampleFormat::F32: on_data = typed_data_callback<SampleFormat::F32>(std::move(feed)); break;
    case SampleFormat::F64: on_data = typed_data_callback<SampleFormat::F64>(std::move(feed)); break;
    case SampleFormat::Other: break;
  }
  return {std::move(on_data), std::move(on_error)};
}

namespace {

// Keeps a host-layer stream running; dropping it stops the stream.
struct HostLive final : Source::Live {
  explicit HostLive(std::unique_ptr<HostStream> s) : stream(std::move(s)) {}
  std::unique_ptr<HostStream> stream;
};

}  // namespace

// Opens one host device in its own default format and starts it. Each error text begins with the
// device name, and an early return releases whatever was built so far.
util::Result<OpenInput, std::string> open_host_input(AudioHost& host, const HostDevice& device) {
  const std::string name = device_name(device);
  auto config = device.default_input_config();
  if (!config) return util::err(fmt::format("{}: {}", name, config.error()));
  if (config->format == SampleFormat::Other) {
    return util::err(fmt::format("{}: unsupported sample format {}", name, config->format_text));
  }
  // Room for two seconds of interleaved samples: 48000 Hz stereo gives 192000. The floor of 8192
  // takes over for very low rates, such as 4000 Hz mono with 8000. Starting from a std::size_t
  // keeps the product in that type.
  const std::size_t capacity =
      std::max<std::size_t>(8192, std::size_t{2} * config->channels * config->sample_rate);
  auto ring = runtime::SampleRing::create(capacity);
  auto health = InputHealth::create();
  // Counts the opening itself as data, before any callback can run.
  health->mark_data();
  auto [on_data, on_error] = host_callbacks(config->format, std::move(ring.producer), health);
  StreamRequest request;
  request.format = config->format;
  request.sample_rate = config->sample_rate;
  request.channels = config->channels;
  auto stream = host.build_input_stream(device, request, std::move(on_data), std::move(on_error));
  if (!stream) return util::err(fmt::format("{}: {}", name, stream.error()));
  if (auto started = (*stream)->start(); !started) return util::err(fmt::format("{}: {}", name, started.error()));
  target().info("input opened device={} host={} sample_rate={} channels={}", name, host.backend_name(),
                config->sample_rate, config->channels);
  return OpenInput(Source::host(std::make_unique<HostLive>(std::move(stream).value())), name,
                   std::move(ring.consumer), std::move(health), config->sample_rate, config->channels);
}

// Opens a target through the sound server or the host layer. Once the server's socket is found its
// answer is final: a failure there is returned and not retried on the host, unlike in
// enumerate_with.
util::Result<OpenInput, std::string> open_platform(const InputTarget& t, const CaptureRoutes& routes) {
  // An unset route counts as no server, so each is tested before it is called.
  if (routes.server_open && routes.server_socket && routes.server_socket()) return routes.server_open(t);
  AudioHost& host = *routes.host;
  switch (t.kind) {
    case InputTarget::Kind::Loopback:
    case InputTarget::Kind::App:
      return util::err(std::string("capturing what the computer plays needs PulseAudio or PipeWire (pipewire-pulse)"));
    case InputTarget::Kind::Default: {
      auto device = host.default_input_device();
      if (!device) return util::err(std::string("no default input device"));
      return open_host_input(host, *device);
    }
    case InputTarget::Kind::Device: {
      auto device = find_host_device(host, t.name);
      if (!device) return util::err(std::move(device).error());
      return open_host_input(host, **device);
    }
    // open_input_with deals with the tone earlier, so this is reached only by a direct call, which
    // gets the error below.
    case InputTarget::Kind::Tone:
      break;
  }
  return util::err(fmt::format("{} is only available with dev inputs enabled", kToneId));
}

// The tone is settled before the routes are looked at, so it needs neither a sound server nor a
// host device.
util::Result<OpenInput, std::string> open_input_with(const std::optional<std::string>& id, bool dev_inputs,
                                                     const CaptureRoutes& routes) {
  auto parsed = parse_input_id(id);
  if (!parsed) return util::err(std::move(parsed).error());
  if (parsed->kind == InputTarget::Kind::Tone) {
    if (!dev_inputs) return util::err(fmt::format("{} is only available with dev inputs enabled", kToneId));
    return open_tone();
  }
  return open_platform(*parsed, routes);
}

util::Result<OpenInput, std::string> open_input(const std::optional<std::string>& id, bool dev_inputs) {
  return open_input_with(id, dev_inputs, CaptureRoutes::system());
}

// The opener keeps its own copy of the routes, but the host they point to must outlive it.
InputOpener make_opener(CaptureRoutes routes) {
  return [routes = std::move(routes)](const std::optional<std::string>& device, bool dev_inputs) {
    return open_input_with(device, dev_inputs, routes);
  };
}

// Lists the inputs from the server if it answers, otherwise from the host layer. `probe_formats`
// affects only the host list.
std::vector<api::InputDeviceInfo> enumerate_with(bool dev_inputs, bool probe_formats, const CaptureRoutes& routes) {
  std::vector<api::InputDeviceInfo> list;
  bool listed = false;
  if (routes.server_list && routes.server_socket && routes.server_socket()) {
    auto server = routes.server_list();
    if (server) {
      list = std::move(server).value();
      // A flag instead of a test for emptiness: an empty list from the server is a valid answer
      // and must not bring in the ALSA one.
      listed = true;
    } else {
      target().warn("listing PulseAudio devices failed, using the ALSA list: {}", server.error());
    }
  }
  if (!listed) list = host_list(probe_formats, *routes.host);
  std::set<std::string> seen;
  // Keeps the first entry of each name, so A, B, A becomes A, B.
  std::erase_if(list, [&](const api::InputDeviceInfo& e) { return !seen.insert(e.name).second; });
  // Added after the duplicates are removed, so the tone is the last entry and is never dropped.
  if (dev_inputs) {
    api::InputDeviceInfo tone;
    tone.name = std::string(kToneId);
    tone.sample_rate = kToneRate;
    tone.channels = 2;
    tone.kind = api::InputDeviceKind::Input;
    list.push_back(std::move(tone));
  }
  return list;
}

std::vector<api::InputDeviceInfo> enumerate(bool dev_inputs, bool probe_formats) {
  return enumerate_with(dev_inputs, probe_formats, CaptureRoutes::system());
}

// Takes the list by value so that the names can be moved out; their order is kept.
std::vector<std::string> list_device_names(std::vector<api::InputDeviceInfo> list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (auto& e : list) names.push_back(std::move(e.name));
  return names;
}

}  // namespace kestrun_broadcaster_core::audio::capture
