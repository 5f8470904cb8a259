// Runs the audio chain offline as fast as it can and compares its CPU time
// with LAME alone on the same audio, measured in the same run.
//
//   pipeline --input FILE.wav [--output FILE.mp3] [--bitrate 128] [--leveller on|off]
//            [--target-lufs -16] [--rate 44100|48000] [--resampler-quality NAME] [--repeat 3]
//
// The chain is driven as the processing thread drives it: passes of 10 ms of
// input, each read, processed, metered and encoded, with the levels taken every
// 50 ms of audio and the statistics every second. Heap allocations are counted
// by replacing the allocator (see below); the steady state starts after the
// first two seconds of audio.

#include "wav.hpp"

#include "audio/chain.hpp"
#include "dsp/resample.hpp"
#include "encoder/lame.hpp"
#include "encoder/mp3frame.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Allocation counting
//
// LAME and the converter allocate with malloc, not operator new, so counting
// C++ allocations alone would miss them. The malloc family is therefore
// replaced in this executable (glibc resolves the libraries' calls, and
// libstdc++'s operator new, to these) and forwarded to glibc's own allocator.
// Under AddressSanitizer, which owns malloc itself, only operator new is
// counted.

namespace {
// Relaxed order is enough: the counter guards no other data, and run_chain uses only the
// difference between two loads. It counts calls from every thread in the process.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)

namespace {
void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing operator new above would take for exhaustion, so
  // an empty request asks for one byte.
  if (size == 0) size = 1;
  return std::malloc(size);
}

void* counted_aligned(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so this rounds up: 100 bytes
  // at alignment 64 gives (100 + 63) / 64 * 64 = 128, and 0 counts as 1 and gives 64.
  std::size_t rounded = (std::max<std::size_t>(size, 1) + a - 1) / a * a;
  return std::aligned_alloc(a, rounded);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  if (void* p = counted_aligned(size, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
  if (void* p = counted_aligned(size, a)) return p;
  throw std::bad_alloc();
}
// free releases blocks from both malloc and aligned_alloc, so every form of delete can forward to
// it. The forms of new and delete must be replaced together, or a block could go back to a
// different allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#else

extern "C" {
// glibc's own entry points. Calling plain malloc from the replacements below would call the
// replacement again without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);

void* malloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  // A realloc counts as one allocation even when the block grows in place. free is not replaced,
  // since these blocks come from glibc's heap and its free takes them back.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  // A power of two has a single bit set, so align & (align - 1) is 0 for 64 but 32 for 48. A
  // refused request is not counted and leaves *out untouched.
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}
}

#endif

namespace {

namespace audio = kestrun_broadcaster_core::audio;
namespace resample = kestrun_broadcaster_core::dsp::resample;
namespace lame = kestrun_broadcaster_core::encoder::lame;
using kestrun_broadcaster_core::encoder::mp3frame::Frame;

// CPU time of the calling thread only: waiting and the work of other threads do not show in it.
// Only differences between two calls mean anything, and both must come from the same thread.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Options {
  std::string input;
  std::string output;
  std::uint32_t bitrate = 128;
  bool leveller = true;
  float target_lufs = -16.0f;
  std::uint32_t rate = 44100;
  resample::Quality quality = resample::kEngineQuality;
  int repeat = 3;
};

// Also the way out for failures after parsing, such as an unreadable input or an encoder that
// cannot be created. It never returns, so callers may use a result right after testing it.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "pipeline: %s\n"
               "usage: pipeline --input FILE.wav [--output FILE.mp3] [--bitrate N] [--leveller on|off]\n"
               "                [--target-lufs X] [--rate 44100|48000] [--resampler-quality "
               "low|medium|broadcast|high|very-high] [--repeat N]\n",
               why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i on to the value, so the loop's own ++i then steps past it: with --bitrate at i = 1,
    // argv[2] is returned, i becomes 2 and the next option is read at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + std::string(arg));
      return argv[++i];
    };
    auto number = [&](const std::string& v) -> double {
      char* end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      // strtod stops at the first character it cannot use. An end still at the start means nothing
      // was read, and anything left over refuses input such as 128k.
      if (end == v.c_str() || *end != '\0') usage("not a number: " + v);
      return d;
    };
    if (arg == "--input") o.input = value();
    else if (arg == "--output") o.output = value();
    else if (arg == "--bitrate") o.bitrate = static_cast<std::uint32_t>(number(value()));
    else if (arg == "--leveller") {
      const std::string v = value();
      if (v != "on" && v != "off") usage("--leveller takes on or off");
      o.leveller = v == "on";
    } else if (arg == "--target-lufs") o.target_lufs = static_cast<float>(number(value()));
    else if (arg == "--rate") {
      o.rate = static_cast<std::uint32_t>(number(value()));
      if (o.rate != 44100 && o.rate != 48000) usage("--rate takes 44100 or 48000");
    } else if (arg == "--resampler-quality") {
      const auto q = resample::parse_quality(value());
      if (!q) usage("unknown resampler quality");
      o.quality = *q;
    } else if (arg == "--repeat") {
      o.repeat = static_cast<int>(number(value()));
      // At least one run is needed: main takes its best times from the runs, and its MP3 and
      // allocation figures from the first.
      if (o.repeat < 1) usage("--repeat takes a positive count");
    } else usage("unknown argument " + std::string(arg));
  }
  if (o.input.empty()) usage("--input is required");
  return o;
}

// What one pass over the input yields. The two steady fields cover the same stretch, so their
// quotient is allocations per MP3 frame; mp3 stays empty unless the caller asks to keep the
// frames.
struct ChainRun {
  double cpu_s = 0.0;
  std::size_t frames = 0;
  std::uint64_t steady_allocs = 0;
  std::size_t steady_frames = 0;
  std::vector<Frame> mp3;
};

// The chain as the processing thread runs it, over the whole input.
ChainRun run_chain(const Options& o, const kb_bench::WavAudio& wav, bool keep_frames) {
  audio::ChainSettings s;
  s.rate = o.rate;
  s.loudness_enabled = o.leveller;
  s.target_lufs = o.target_lufs;
  s.resampler_quality = o.quality;
  audio::SignalChain chain(s);
  if (auto r = chain.set_input_rate(wav.rate); !r) usage(r.error());
  auto encoder = lame::Mp3Encoder::create(o.bitrate, o.rate);
  if (!encoder) usage(encoder.error());

  ChainRun run;
  std::vector<Frame> frames;
  // Reused by each pass, since clear() keeps the capacity. Room made here keeps the bench's own
  // vector from adding to the steady count, as long as a pass yields no more than 64 frames.
  frames.reserve(64);
  const double seconds = static_cast<double>(wav.samples.size() / wav.channels) / wav.rate;
  // An MP3 frame at these rates carries 1152 samples per channel: 60 s at 44100 gives 2646000 /
  // 1152 = 2296, plus 64 spare. Reserving now keeps push_back from allocating while allocations
  // are counted.
  if (keep_frames) run.mp3.reserve(static_cast<std::size_t>(seconds * o.rate / 1152.0) + 64);

  // Counted in interleaved samples, not frames: 48000 Hz stereo gives 2 * 480 = 960. Being a
  // multiple of the channel count, it starts each pass on a frame boundary.
  const std::size_t pass = static_cast<std::size_t>(wav.channels) * (wav.rate / 100);
  // Two seconds in the same unit as pos: 192000 for 48000 Hz stereo, reached after 200 passes of
  // 960.
  const std::size_t steady_from = static_cast<std::size_t>(wav.channels) * wav.rate * 2;
  std::uint64_t stats_frames = 0;
  std::uint64_t allocs_at_steady = 0;
  bool steady = false;
  const std::span<const float> input(wav.samples);

  const double start = thread_cpu_s();
  for (std::size_t pos = 0; pos < input.size(); pos += pass) {
    // Happens once, before the pass does its work, so the allocations of the first steady pass are
    // included just as its frames are.
    if (!steady && pos >= steady_from) {
      steady = true;
      allocs_at_steady = g_allocations.load(std::memory_order_relaxed);
    }
    // The last pass may be shorter than 10 ms; the min keeps subspan within the input.
    chain.take_input(input.subspan(pos, std::min(pass, input.size() - pos)), wav.channels);
    chain.process();
    chain.encode(*encoder, frames);
    // The levels are dropped, but taking them is part of the work being timed.
    if (chain.levels_due()) (void)chain.take_levels();
    stats_frames += chain.block_frames();
    if (stats_frames >= o.rate) {
      // Subtracting instead of resetting carries the excess over, so the one-second interval does
      // not drift when blocks do not add up to exactly o.rate.
      stats_frames -= o.rate;
      (void)chain.take_stats();
    }
    run.frames += frames.size();
    if (steady) run.steady_frames += frames.size();
    if (keep_frames) {
      // Moved, as the vector is cleared right after. This must come after the counts above and
      // before the clear.
      for (auto& f : frames) run.mp3.push_back(std::move(f));
    }
    frames.clear();
    chain.clear_block();
    // What failed inside the pass is written now that it is over.
    chain.log_failures();
  }
  run.cpu_s = thread_cpu_s() - start;
  // Without a steady stretch there is no starting count to subtract, so the result is 0.
  run.steady_allocs = steady ? g_allocations.load(std::memory_order_relaxed) - allocs_at_steady : 0;
  return run;
}

// A sample as the chain's entry leaves it: 0.0 when not finite, else clamped
// to +/-4.0 (+12 dBFS). LAME aborts the process on a huge sample.
float clean_sample(float x) { return std::isfinite(x) ? std::clamp(x, -4.0f, 4.0f) : 0.0f; }

// The input reduced to stereo, cleaned as the chain's entry cleans it and
// converted to the engine rate, outside any timing: the audio LAME alone is
// given.
std::vector<float> engine_rate_audio(const Options& o, const kb_bench::WavAudio& wav, double& resample_cpu_s) {
  // Dividing first drops an incomplete last frame, so the size is always even.
  std::vector<float> stereo(2 * (wav.samples.size() / wav.channels));
  for (std::size_t f = 0; f < stereo.size() / 2; ++f) {
    const float* in = wav.samples.data() + f * wav.channels;
    stereo[2 * f] = clean_sample(in[0]);
    // Mono goes to both sides; with more than two channels only the first two are used.
    stereo[2 * f + 1] = clean_sample(wav.channels > 1 ? in[1] : in[0]);
  }
  resample_cpu_s = 0.0;
  if (wav.rate == o.rate) return stereo;
  auto r = resample::StereoResampler::create(wav.rate, o.rate, o.quality);
  if (!r) usage(r.error());
  std::vector<float> out;
  // The passes below append to one vector. One second of stereo from 48000 to 44100 Hz reserves
  // 96000 * 44100 / 48000 = 88200 values plus 4096 spare.
  out.reserve(static_cast<std::size_t>(static_cast<double>(stereo.size()) * o.rate / wav.rate) + 4096);
  const std::size_t pass = 2 * (wav.rate / 100);
  // Timed apart from LAME and printed on its own line, so the cost of conversion can be told from
  // the rest of the chain's overhead.
  const double start = thread_cpu_s();
  for (std::size_t pos = 0; pos < stereo.size(); pos += pass) {
    r->process(std::span<const float>(stereo).subspan(pos, std::min(pass, stereo.size() - pos)), out);
  }
  resample_cpu_s = thread_cpu_s() - start;
  return out;
}

// LAME alone, same settings, same 10 ms passes at the engine rate.
double run_lame_only(const Options& o, const std::vector<float>& audio) {
  auto handle = lame::open_lame(o.bitrate, o.rate);
  if (!handle) usage(handle.error());
  const std::size_t pass_frames = o.rate / 100;
  // Sized for one full pass and overwritten by each, as only the number of bytes produced matters
  // here.
  std::vector<unsigned char> buf(lame::mp3_buffer_size(pass_frames));
  std::uint64_t bytes = 0;
  const double start = thread_cpu_s();
  for (std::size_t pos = 0; pos < audio.size(); pos += 2 * pass_frames) {
    // LAME wants samples per channel, while pos and size() count interleaved values. At 44100 Hz a
    // full pass is 882 values or 441 frames; with 500 values left, n is 250.
    const std::size_t n = std::min(2 * pass_frames, audio.size() - pos) / 2;
    const int r = lame_encode_buffer_interleaved_ieee_float(handle->get(), audio.data() + pos, static_cast<int>(n),
                                                            buf.data(), static_cast<int>(buf.size()));
    // 0 only means LAME is still holding samples back and a negative value is an error code, so
    // neither adds to the total.
    if (r > 0) bytes += static_cast<std::uint64_t>(r);
  }
  const double cpu = thread_cpu_s() - start;
  // 2 * o.rate values are one second of stereo. Silence from the encoder beyond that would make
  // the measured time meaningless.
  if (bytes == 0 && audio.size() > 2 * o.rate) usage("lame produced no output");
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  kb_bench::WavAudio wav;
  std::string error;
  if (!kb_bench::read_wav(o.input, wav, error)) usage(error);
  const double audio_s = static_cast<double>(wav.samples.size() / wav.channels) / wav.rate;
  // The steady state starts at two seconds, so this leaves at least one second in which to count
  // allocations.
  if (audio_s < 3.0) usage("the input needs at least 3 s of audio");

  double resample_cpu_s = 0.0;
  // Made once and shared by all repeats, so LAME gets identical audio each time.
  const std::vector<float> engine_audio = engine_rate_audio(o, wav, resample_cpu_s);

  double best_chain = std::numeric_limits<double>::infinity();
  double best_lame = std::numeric_limits<double>::infinity();
  ChainRun first;
  for (int i = 0; i < o.repeat; ++i) {
    // The two runs alternate, so a change in the machine's load or clock tends to touch both. The
    // minimum of each is the run least disturbed.
    best_lame = std::min(best_lame, run_lame_only(o, engine_audio));
    // Only the first run keeps its frames, so the later ones are spared storing them.
    ChainRun run = run_chain(o, wav, i == 0);
    best_chain = std::min(best_chain, run.cpu_s);
    if (i == 0) first = std::move(run);
  }

  if (!o.output.empty()) {
    std::ofstream out(o.output, std::ios::binary | std::ios::trunc);
    // MP3 frames need no container: written end to end they form a playable stream.
    for (const auto& f : first.mp3) out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    // A failed open shows up here too, because writing to a failed stream leaves it failed.
    if (!out) usage("cannot write " + o.output);
  }

  const double allocs_per_frame =
      first.steady_frames > 0 ? static_cast<double>(first.steady_allocs) / static_cast<double>(first.steady_frames)
                              : 0.0;
  std::printf("input=%s rate=%u channels=%u\n", o.input.c_str(), wav.rate, wav.channels);
  std::printf("engine_rate=%u bitrate=%u leveller=%s target_lufs=%.1f resampler=%s repeat=%d\n", o.rate, o.bitrate,
              o.leveller ? "on" : "off", static_cast<double>(o.target_lufs),
              wav.rate == o.rate ? "none" : std::string(resample::quality_name(o.quality)).c_str(), o.repeat);
  std::printf("lame=%s mp3_frames=%zu\n", lame::lame_version().c_str(), first.frames);
  std::printf("resampler_cpu_s=%.4f\n", resample_cpu_s);
  std::printf("audio_s=%.3f\n", audio_s);
  std::printf("cpu_s=%.4f\n", best_chain);
  std::printf("lame_only_cpu_s=%.4f\n", best_lame);
  // 1.25 means the chain used 25 % more CPU than LAME alone. The best times may come from
  // different repeats, and LAME's side never includes conversion.
  std::printf("overhead=%.3f\n", best_chain / best_lame);
  std::printf("allocs_per_frame=%.3f\n", allocs_per_frame);
  return 0;
}
