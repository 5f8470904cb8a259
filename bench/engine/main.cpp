// Runs the audio engine in real time on a generated tone, feeding N stream
// outputs spread over M distinct bit rates, and compares the processing
// thread's CPU time with LAME alone encoding the same audio at the same bit
// rates, measured in the same run. It also measures the latency from a sample
// entering the input's ring to the queueing of the first MP3 frame that
// carries it.
//
//   engine [--outputs 4] [--bitrates 2] [--seconds 20] [--rate 44100] [--input-rate 44100]
//
// The bit rates are taken from 128, 192, 256, 320, 96, 64 kbit/s in that
// order. The last lines are the figures:
//   cpu_ms_per_audio_s=      CPU time of "audio-processing" per second of audio
//   lame_only_ms_per_audio_s= LAME alone at the same bit rates, per second of
//                            audio, paced in 10 ms passes as the engine runs
//                            (lame_back_to_back_ms_per_audio_s= before it: the
//                            same passes back to back, for comparison)
//   latency_p50_ms= latency_p99_ms=  ring to queued frame, without LAME's own delay
//   encoder_delay_ms=        LAME's delay (its encoder delay plus one frame of 1,152 samples)

#include "audio/engine.hpp"
#include "audio/input.hpp"
#include "encoder/lame.hpp"
#include "icecast/sink.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

#include "shared/percentile.hpp"
#include "shared/tone.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kb = kestrun_broadcaster_core;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int outputs = 4;
  int bitrates = 2;
  double seconds = 20.0;
  std::uint32_t rate = 44100;
  std::uint32_t input_rate = 44100;
};

constexpr std::uint32_t kBitrates[] = {128, 192, 256, 320, 96, 64};
constexpr std::size_t kFrameSamples = 1152;

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--outputs") {
      o.outputs = std::atoi(value);
    } else if (key == "--bitrates") {
      o.bitrates = std::atoi(value);
    } else if (key == "--seconds") {
      o.seconds = std::atof(value);
    } else if (key == "--rate") {
      o.rate = static_cast<std::uint32_t>(std::atoi(value));
    } else if (key == "--input-rate") {
      o.input_rate = static_cast<std::uint32_t>(std::atoi(value));
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.outputs < 1 || o.bitrates < 1 || o.bitrates > 6 || o.seconds <= 0) return std::nullopt;
  o.outputs = std::max(o.outputs, o.bitrates);
  return o;
}

// CPU time of the thread with this name, from the scheduler's own count.
std::optional<double> thread_cpu_ms(std::string_view name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    // The system keeps the first 15 bytes of a thread's name.
    if (line != name.substr(0, 15)) continue;
    std::ifstream sched(entry.path() / "schedstat");
    unsigned long long ns = 0;
    if (sched >> ns) return static_cast<double>(ns) / 1e6;
  }
  return std::nullopt;
}

double thread_cpu_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// LAME alone on the same tone, at the same bit rates, in passes of 10 ms.
// `paced`: one pass every 10 ms on a thread of its own, as "audio-processing"
// runs, so both figures bear the same wake-ups and cold caches; otherwise the
// passes run back to back (a lower bound, printed for comparison).
double lame_only_ms_per_audio_s(const Options& o, bool paced) {
  const std::size_t per_pass = o.rate / 100;
  const std::size_t passes = static_cast<std::size_t>(o.seconds * 100);
  std::vector<float> tone(2 * per_pass * passes);
  kb_bench::fill_tone(tone, 0, o.rate);
  double spent = 0.0;
  std::thread worker([&] {
    std::vector<kb::encoder::lame::Mp3Encoder> encoders;
    for (int b = 0; b < o.bitrates; ++b) {
      encoders.push_back(std::move(kb::encoder::lame::Mp3Encoder::create(kBitrates[b], o.rate)).value());
    }
    std::vector<kb::encoder::mp3frame::Frame> frames;
    frames.reserve(64);
    auto due = Clock::now();
    const double start = thread_cpu_now_ms();
    for (std::size_t p = 0; p < passes; ++p) {
      for (auto& e : encoders) {
        frames.clear();
        (void)e.encode(tone.data() + 2 * p * per_pass, per_pass, frames);
      }
      if (paced) {
        due += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
      }
    }
    spent = thread_cpu_now_ms() - start;
  });
  worker.join();
  return spent / o.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: engine [--outputs 4] [--bitrates 2] [--seconds 20] [--rate 44100] [--input-rate 44100]\n");
    return 2;
  }
  const Options o = *parsed;
  std::printf("outputs=%d bitrates=%d seconds=%.1f rate=%u input_rate=%u\n", o.outputs, o.bitrates, o.seconds, o.rate,
              o.input_rate);

  kb_bench::Stamps stamps(static_cast<std::size_t>(o.seconds * 100) + 1000);
  auto opener = kb_bench::tone_opener(o.input_rate, &stamps);

  kb::audio::EngineSettings settings;
  settings.input_device = std::string(kb_bench::kToneInput);
  settings.sample_rate = o.rate;
  settings.loudness.enabled = true;
  settings.dev_inputs = true;
  auto [levels_tx, levels_rx] = kb::runtime::watch(kb::api::Levels{});
  auto started = kb::audio::AudioEngine::start(settings, std::move(levels_tx), std::make_shared<kb::util::Signals>(),
                                               opener);
  if (!started) {
    std::fprintf(stderr, "engine: %s\n", started.error().c_str());
    return 1;
  }
  kb::audio::AudioEngine engine = std::move(started).value();

  // Outputs spread over the bit rates; output 0 (first bit rate) is timed.
  std::vector<kb::icecast::sink::FrameQueue> queues;
  std::vector<std::shared_ptr<kb::icecast::sink::SinkShared>> flags;
  std::vector<kb::audio::OutputGroup> groups;
  int encoder_delay = 0;
  for (int b = 0; b < o.bitrates; ++b) {
    auto encoder = std::move(kb::encoder::lame::Mp3Encoder::create(kBitrates[b], o.rate)).value();
    if (b == 0) encoder_delay = encoder.encoder_delay();
    groups.push_back(kb::audio::OutputGroup{std::move(encoder), {}});
  }
  for (int i = 0; i < o.outputs; ++i) {
    auto shared = std::make_shared<kb::icecast::sink::SinkShared>();
    shared->connected.store(true);
    queues.push_back(kb::icecast::sink::make_frame_queue(o.rate, shared));
    groups[static_cast<std::size_t>(i % o.bitrates)].feeds.push_back(queues.back().feed);
    flags.push_back(shared);
  }

  // Frame times of output 0, taken by a blocking receive; the others drained.
  std::vector<Clock::time_point> frame_times;
  frame_times.reserve(static_cast<std::size_t>(o.seconds * o.rate / kFrameSamples) + 1000);
  std::atomic<bool> done{false};
  std::thread timed([&] {
    auto& rx = queues[0].frames;
    while (!done.load()) {
      auto f = rx.recv_for(std::chrono::milliseconds(50));
      if (f) frame_times.push_back(Clock::now());
      else if (f.error() == kb::runtime::RecvError::Closed) break;
    }
  });
  std::thread drainer([&] {
    while (!done.load()) {
      for (std::size_t i = 1; i < queues.size(); ++i) {
        while (queues[i].frames.try_recv()) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  engine.send(kb::audio::cmd::SetOutputs{std::move(groups)});
  // The input is adopted on its own thread; the tone's first stamp marks
  // sample 0 of the run.
  while (stamps.count.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu_start = thread_cpu_ms("audio-processing").value_or(0.0);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const double cpu_end = thread_cpu_ms("audio-processing").value_or(0.0);
  done.store(true);
  timed.join();
  drainer.join();
  engine.shutdown();

  int over_budget = 0;
  for (const auto& f : flags) over_budget += f->over_budget.load() ? 1 : 0;

  // Frame f carries, with LAME's delay counted, the engine samples up to
  // e = (f + 1) x 1,152 - delay - 1, and LAME hands it out once it holds its
  // delay plus one frame beyond e. The latency of frame f is therefore the
  // time from the push of the block holding e to the frame's queueing, less
  // that delay of LAME's own (delay + 1,152 samples).
  const double ratio = static_cast<double>(o.rate) / o.input_rate;
  const double lame_delay_ms = 1000.0 * (encoder_delay + static_cast<double>(kFrameSamples)) / o.rate;
  const std::size_t per_tick = o.input_rate / 100;
  std::vector<double> latencies;
  const std::size_t stamped = stamps.count.load(std::memory_order_acquire);
  for (std::size_t f = 0; f < frame_times.size(); ++f) {
    const double last = static_cast<double>((f + 1) * kFrameSamples) - encoder_delay - 1.0;
    if (last < 0) continue;
    const auto in_sample = static_cast<std::uint64_t>(last / ratio);
    const std::size_t block = static_cast<std::size_t>(in_sample / per_tick);
    if (block >= stamped) break;
    latencies.push_back(std::chrono::duration<double, std::milli>(frame_times[f] - stamps.at[block].at).count() -
                        lame_delay_ms);
  }

  const double lame_back_to_back = lame_only_ms_per_audio_s(o, false);
  const double lame_only = lame_only_ms_per_audio_s(o, true);
  std::printf("frames_output0=%zu over_budget_outputs=%d\n", frame_times.size(), over_budget);
  std::printf("lame_back_to_back_ms_per_audio_s=%.3f\n", lame_back_to_back);
  std::printf("cpu_ms_per_audio_s=%.3f\n", (cpu_end - cpu_start) / o.seconds);
  std::printf("lame_only_ms_per_audio_s=%.3f\n", lame_only);
  std::printf("latency_p50_ms=%.2f\n", kb_bench::percentile(latencies, 0.50));
  std::printf("latency_p99_ms=%.2f\n", kb_bench::percentile(latencies, 0.99));
  std::printf("encoder_delay_ms=%.2f\n", lame_delay_ms);
  return 0;
}
