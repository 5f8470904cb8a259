// Runs a generated tone through the audio engine and one 128 kbit/s encoder
// to N stream outputs in real time, each streaming to a mount of a server on
// loopback, and measures what the outputs cost and how late the audio
// reaches the sockets.
//
//   outputs [--seconds 10] [--target icecast://user:password@127.0.0.1:port/mount ...]
//
// Without --target it starts icecast2 on loopback (the tests' fixture) and
// runs N = 1, 4 and 16 outputs, S seconds each. With --target (repeatable;
// loopback addresses only) it runs once, one output per target. A server
// that goes away meanwhile is no failure: the outputs reconnect. The last
// lines are the figures:
//   cpu_ms_per_audio_s_N=       process CPU time per second of audio with N outputs
//   per_output_ms_per_audio_s=  the marginal cost of one output, (cpu_16 - cpu_1) / 15
//   latency_p99_ms=             tone sample entering the input's ring to its MP3
//                               frame written to output 0's socket, LAME's own
//                               delay excluded (the worst run's p99)
//   reconnects_N=               attempts after the first, per output

#include "audio/engine.hpp"
#include "audio/input.hpp"
#include "encoder/lame.hpp"
#include "icecast/sink_thread.hpp"
#include "icecast/tls.hpp"
#include "icecast/transport.hpp"
#include "log/log.hpp"
#include "runtime/watch.hpp"
#include "util/thread.hpp"

#include "shared/percentile.hpp"
#include "shared/tone.hpp"
#include "support/icecast_server.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kb = kestrun_broadcaster_core;
namespace sink = kb::icecast::sink;
namespace transport = kb::icecast::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kBitrate = 128;
constexpr std::size_t kFrameSamples = 1152;
// Bytes of one 128 kbit/s frame at 44,100 Hz on average (417 or 418 each).
constexpr double kFrameBytes = 144.0 * kBitrate * 1000.0 / kRate;

struct Target {
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
  std::string mount;
};

bool is_loopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// icecast://user:password@host:port/mount, the host an address literal
// (IPv6 in brackets).
std::optional<Target> parse_target(std::string_view url) {
  constexpr std::string_view scheme = "icecast://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto at = url.rfind('@');
  const auto slash = url.find('/', at == std::string_view::npos ? 0 : at);
  if (at == std::string_view::npos || slash == std::string_view::npos) return std::nullopt;
  Target t;
  const std::string_view creds = url.substr(0, at);
  const auto colon = creds.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  t.user = creds.substr(0, colon);
  t.password = creds.substr(colon + 1);
  std::string_view hostport = url.substr(at + 1, slash - at - 1);
  t.mount = url.substr(slash);
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos || hostport.substr(close + 1, 1) != ":") return std::nullopt;
    t.host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    const auto c = hostport.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;
    t.host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  const int p = std::atoi(std::string(port).c_str());
  if (p <= 0 || p > 65535 || t.mount.size() < 2) return std::nullopt;
  t.port = static_cast<std::uint16_t>(p);
  return t;
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct RunResult {
  double cpu_ms_per_audio_s = 0;
  double latency_p99_ms = 0;
  std::size_t latency_samples = 0;
  std::vector<std::uint32_t> reconnects;
};

sink::SinkSpec spec_for(const Target& t, int index) {
  sink::SinkSpec s;
  s.stream_name = "bench " + std::to_string(index);
  s.target = "bench" + std::to_string(index);
  s.key = std::to_string(index) + "/" + s.target;
  s.stream_id = index;
  auto& r = s.request;
  r.host = t.host;
  r.port = t.port;
  r.mount = t.mount;
  r.username = t.user;
  r.password = t.password;
  r.user_agent = "KestrunBroadcaster/bench";
  r.name = s.stream_name;
  r.kind = kb::api::ServerKind::Icecast;
  r.bitrate = kBitrate;
  r.sample_rate = kRate;
  r.burst = transport::burst_bytes(kBitrate);
  return s;
}

RunResult run(const std::vector<Target>& targets, double seconds,
              const std::shared_ptr<const transport::SourceTransport>& tr) {
  RunResult result;
  auto signals = std::make_shared<kb::util::Signals>();
  std::vector<sink::SinkHandle> outputs;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    outputs.push_back(sink::SinkHandle::spawn(spec_for(targets[i], static_cast<int>(i)), tr, signals));
  }
  // Every output connected before the first frame, so output 0's bytes
  // count the encoder's frames from the first.
  const auto connect_by = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < connect_by &&
         !std::all_of(outputs.begin(), outputs.end(), [](const sink::SinkHandle& h) { return h.is_connected(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  kb_bench::Stamps stamps(static_cast<std::size_t>(seconds * 100) + 1000);
  auto opener = kb_bench::tone_opener(kRate, &stamps);
  kb::audio::EngineSettings settings;
  settings.input_device = std::string(kb_bench::kToneInput);
  settings.sample_rate = kRate;
  settings.dev_inputs = true;
  auto [levels_tx, levels_rx] = kb::runtime::watch(kb::api::Levels{});
  auto started = kb::audio::AudioEngine::start(settings, std::move(levels_tx), signals, opener);
  if (!started) {
    std::fprintf(stderr, "engine: %s\n", started.error().c_str());
    std::exit(1);
  }
  kb::audio::AudioEngine engine = std::move(started).value();
  auto encoder = std::move(kb::encoder::lame::Mp3Encoder::create(kBitrate, kRate)).value();
  const int encoder_delay = encoder.encoder_delay();
  std::vector<kb::audio::OutputGroup> groups;
  groups.push_back(kb::audio::OutputGroup{std::move(encoder), {}});
  for (const auto& h : outputs) groups[0].feeds.push_back(h.feed());

  // Output 0's byte count, watched every millisecond: the time each frame
  // was written in full, until its first reconnection.
  std::vector<Clock::time_point> written;
  written.reserve(static_cast<std::size_t>(seconds * kRate / kFrameSamples) + 1000);
  std::atomic<bool> done{false};
  const auto shared0 = outputs[0].shared();
  std::thread watcher([&] {
    while (!done.load()) {
      if (shared0->status().reconnects > 0) break;
      const double frames = static_cast<double>(shared0->bytes_sent.load()) / kFrameBytes;
      const auto whole = static_cast<std::size_t>(std::llround(frames));
      const auto now = Clock::now();
      while (written.size() < whole) written.push_back(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  engine.send(kb::audio::cmd::SetOutputs{std::move(groups)});
  while (stamps.count.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu_start = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu_end = process_cpu_ms();
  done.store(true);
  watcher.join();
  engine.shutdown();
  for (const auto& h : outputs) result.reconnects.push_back(h.status(false).reconnects);
  sink::stop_all(std::move(outputs));
  kb::util::wait_given_up(std::chrono::seconds(15));
  result.cpu_ms_per_audio_s = (cpu_end - cpu_start) / seconds;

  // As in the engine benchmark: frame f carries, with LAME's delay counted,
  // the samples up to e = (f + 1) x 1,152 - delay - 1, and LAME hands it out
  // once it holds its delay plus one frame beyond e; that much is LAME's own.
  const double lame_delay_ms = 1000.0 * (encoder_delay + static_cast<double>(kFrameSamples)) / kRate;
  const std::size_t per_tick = kRate / 100;
  const std::size_t stamped = stamps.count.load(std::memory_order_acquire);
  std::vector<double> latencies;
  for (std::size_t f = 0; f < written.size(); ++f) {
    const double last = static_cast<double>((f + 1) * kFrameSamples) - encoder_delay - 1.0;
    if (last < 0) continue;
    const std::size_t block = static_cast<std::size_t>(last) / per_tick;
    if (block >= stamped) break;
    latencies.push_back(std::chrono::duration<double, std::milli>(written[f] - stamps.at[block].at).count() -
                        lame_delay_ms);
  }
  result.latency_p99_ms = kb_bench::percentile(latencies, 0.99);
  result.latency_samples = latencies.size();
  return result;
}

std::string join(const std::vector<std::uint32_t>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: outputs [--seconds 10] [--target icecast://user:password@127.0.0.1:port/mount ...]\n"
               "  targets must be loopback addresses\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  std::vector<Target> targets;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string_view key = argv[i];
    if (key == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (key == "--target") {
      auto t = parse_target(argv[i + 1]);
      if (!t) return usage();
      if (!is_loopback(t->host)) {
        std::fprintf(stderr, "outputs: refusing %s: not a loopback address\n", t->host.c_str());
        return 2;
      }
      targets.push_back(*t);
    } else {
      return usage();
    }
  }
  if (seconds <= 0) return usage();

  kb::log::set_level(spdlog::level::warn);
  std::optional<kb_test::IcecastServer> server;
  if (targets.empty()) server.emplace(kb_test::IcecastServer::Options{"hackme", 20});
  auto ctx = kb::icecast::tls::TlsContext::create(std::nullopt);
  if (!ctx) {
    std::fprintf(stderr, "tls: %s\n", ctx.error().c_str());
    return 1;
  }
  auto tr = std::make_shared<const transport::SourceTransport>(*ctx);

  struct Figure {
    std::size_t n;
    RunResult r;
  };
  std::vector<Figure> figures;
  if (!targets.empty()) {
    std::printf("targets=%zu seconds=%.1f\n", targets.size(), seconds);
    figures.push_back({targets.size(), run(targets, seconds, tr)});
  } else {
    for (std::size_t n : {1, 4, 16}) {
      std::vector<Target> local;
      for (std::size_t i = 0; i < n; ++i) {
        local.push_back(Target{"source", "hackme", "127.0.0.1", server->plain_port(),
                               "/bench-" + std::to_string(n) + "-" + std::to_string(i)});
      }
      std::printf("outputs=%zu seconds=%.1f icecast2 port=%u\n", n, seconds, server->plain_port());
      std::fflush(stdout);
      figures.push_back({n, run(local, seconds, tr)});
    }
  }

  double worst_p99 = 0;
  for (const auto& f : figures) {
    std::printf("latency_p99_ms_%zu=%.2f samples=%zu\n", f.n, f.r.latency_p99_ms, f.r.latency_samples);
    worst_p99 = std::max(worst_p99, f.r.latency_p99_ms);
  }
  for (const auto& f : figures) std::printf("cpu_ms_per_audio_s_%zu=%.3f\n", f.n, f.r.cpu_ms_per_audio_s);
  if (figures.size() == 3) {
    std::printf("per_output_ms_per_audio_s=%.3f\n",
                (figures[2].r.cpu_ms_per_audio_s - figures[0].r.cpu_ms_per_audio_s) / 15.0);
  }
  std::printf("latency_p99_ms=%.2f\n", worst_p99);
  for (const auto& f : figures) std::printf("reconnects_%zu=%s\n", f.n, join(f.r.reconnects).c_str());
  return 0;
}
