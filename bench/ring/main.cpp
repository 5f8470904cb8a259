// Moves samples from a producer thread to a consumer thread through the sample
// ring and, in the same run, through Boost.Lockfree's spsc_queue<float> (with
// its capacity given at run time, as ours is, and fixed at compile time), and
// prints the throughput of each.
//
//   ring [--samples 100000000] [--block 256] [--capacity 4096] [--repeat 5]
//
// The producer writes a counter sequence in blocks; the consumer reads blocks
// of the same size and checks every sample, so a lost or reordered sample
// fails the run. A side that finds the queue full or empty yields. The runs of
// the three queues alternate, and the best of each is reported.

#include "runtime/ring.hpp"

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace runtime = kestrun_broadcaster_core::runtime;

namespace {

struct Options {
  std::uint64_t samples = 100'000'000;
  std::size_t block = 256;
  std::size_t capacity = 4096;
  int repeat = 5;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: ring [--samples N] [--block N] [--capacity N] [--repeat N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--samples") o.samples = std::strtoull(v, nullptr, 10);
    else if (a == "--block") o.block = std::strtoull(v, nullptr, 10);
    else if (a == "--capacity") o.capacity = std::strtoull(v, nullptr, 10);
    else if (a == "--repeat") o.repeat = std::atoi(v);
    else usage();
  }
  if (o.block == 0 || o.capacity == 0 || o.repeat <= 0 || o.samples == 0) usage();
  return o;
}

// Counter values wrap below 2^24, where every integer is exact as a float.
// Both loops over a block are written so that they vectorise, which keeps the
// threads' own work small beside the queue's.
constexpr std::uint32_t kMask = (1u << 24) - 1;

// `push(const float*, n)` and `pop(float*, n)` return how many moved.
template <typename Push, typename Pop>
double run(const Options& o, Push push, Pop pop) {
  const auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    std::vector<float> block(o.block);
    std::uint64_t sent = 0;
    while (sent < o.samples) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(o.block, o.samples - sent));
      const auto base = static_cast<std::uint32_t>(sent);
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((base + i) & kMask);
      std::size_t done = 0;
      while (done < n) {
        const std::size_t moved = push(block.data() + done, n - done);
        if (moved == 0) std::this_thread::yield();
        done += moved;
      }
      sent += n;
    }
  });

  std::vector<float> block(o.block);
  std::uint64_t received = 0;
  std::uint64_t wrong = 0;
  while (received < o.samples) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(o.block, o.samples - received));
    const std::size_t got = pop(block.data(), want);
    if (got == 0) {
      std::this_thread::yield();
      continue;
    }
    const auto base = static_cast<std::uint32_t>(received);
    for (std::size_t i = 0; i < got; ++i) wrong += block[i] != static_cast<float>((base + i) & kMask);
    received += got;
  }
  producer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (wrong != 0) {
    std::fprintf(stderr, "ring: %llu samples out of order\n", static_cast<unsigned long long>(wrong));
    std::exit(1);
  }
  return static_cast<double>(o.samples) / seconds / 1e6;
}

double run_ours(const Options& o) {
  auto [producer, consumer] = runtime::SampleRing::create(o.capacity);
  return run(
      o, [&p = producer](const float* s, std::size_t n) { return p.push(std::span<const float>(s, n)); },
      [&c = consumer](float* s, std::size_t n) { return c.pop(std::span<float>(s, n)); });
}

double run_boost(const Options& o) {
  boost::lockfree::spsc_queue<float> q(o.capacity);
  return run(
      o, [&q](const float* s, std::size_t n) { return q.push(s, n); },
      [&q](float* s, std::size_t n) { return q.pop(s, n); });
}

constexpr std::size_t kFixedCapacity = 4096;

double run_boost_fixed(const Options& o) {
  auto q = std::make_unique<boost::lockfree::spsc_queue<float, boost::lockfree::capacity<kFixedCapacity>>>();
  return run(
      o, [&q](const float* s, std::size_t n) { return q->push(s, n); },
      [&q](float* s, std::size_t n) { return q->pop(s, n); });
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const bool fixed = o.capacity == kFixedCapacity;
  double ours = 0, boost = 0, boost_fixed = 0;
  std::printf("samples=%llu block=%zu capacity=%zu repeat=%d\n", static_cast<unsigned long long>(o.samples), o.block,
              o.capacity, o.repeat);
  for (int r = 0; r < o.repeat; ++r) {
    const double a = run_ours(o);
    const double b = run_boost(o);
    const double c = fixed ? run_boost_fixed(o) : 0.0;
    std::printf("run=%d ring_msps=%.1f boost_msps=%.1f boost_fixed_msps=%.1f\n", r + 1, a, b, c);
    ours = std::max(ours, a);
    boost = std::max(boost, b);
    boost_fixed = std::max(boost_fixed, c);
  }
  std::printf("ring_msps=%.1f\n", ours);
  std::printf("boost_spsc_msps=%.1f\n", boost);
  if (fixed) std::printf("boost_spsc_fixed_msps=%.1f\n", boost_fixed);
  std::printf("ring_vs_boost=%.3f\n", ours / boost);
  if (fixed) std::printf("ring_vs_boost_fixed=%.3f\n", ours / boost_fixed);
  return 0;
}
