#pragma once
// The audio ring: a single-producer single-consumer queue of 32-bit float
// samples between two threads (capture and processing), lock-free and
// wait-free on both sides: every call finishes in a bounded number of steps
// whatever the other thread does, and nothing allocates after creation, so
// both ends may run inside a processing pass.
//
// `make_sample_ring` returns the two ends as separate handles. Each is movable,
// not copyable: one thread owns the producer, one the consumer, and the shared
// storage lives as long as either end.
//
// How it works: two counters that only grow (64 bits never wrap in practice),
// `head` written by the producer alone and `tail` by the consumer alone, each
// on its own cache line so the two threads do not contend for one. A push
// writes the samples, then publishes `head` with release; the consumer reads
// `head` with acquire before touching those samples, and hands the space back
// by publishing `tail` with release. Each end keeps its own counter and a
// cached copy of the other's on a line of its own, and reads the other's
// atomic only when the cached copy says there is not enough room or data. The storage is a
// power of two, so a counter becomes an index by masking; the ring's capacity
// may be any size up to that.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace kestrun_broadcaster_core::runtime {

namespace detail {

// Not std::hardware_destructive_interference_size: g++ warns that its value
// may change between compiler versions. 64 bytes is the line of every x86-64
// and most ARM64 cores.
inline constexpr std::size_t kCacheLine = 64;

// Each end's own counters live here, each on its own line, rather than in the
// handles: two handles kept side by side (in one struct, on one stack) would
// otherwise put both ends' hot counters on one line.
struct RingShared {
  RingShared(std::size_t capacity_, std::size_t storage_size)
      : capacity(capacity_), mask(storage_size - 1), samples(new float[storage_size]()) {}

  // Written by the producer only.
  alignas(kCacheLine) std::atomic<std::uint64_t> head{0};  // samples pushed so far
  // The producer's private line: its head and the tail it last read.
  alignas(kCacheLine) std::uint64_t producer_head = 0;
  std::uint64_t producer_tail = 0;
  // Written by the consumer only.
  alignas(kCacheLine) std::atomic<std::uint64_t> tail{0};  // samples popped so far
  // The consumer's private line: its tail and the head it last read.
  alignas(kCacheLine) std::uint64_t consumer_head = 0;
  std::uint64_t consumer_tail = 0;
  // Read by both, never written after creation.
  alignas(kCacheLine) const std::size_t capacity;
  const std::size_t mask;
  const std::unique_ptr<float[]> samples;
};

}  // namespace detail

class RingProducer {
public:
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&&) noexcept = default;
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;

  std::size_t capacity() const { return ring_->capacity; }

  // Room for this many samples now (more may free up at any moment).
  std::size_t free_space() {
    detail::RingShared& r = *ring_;
    r.producer_tail = r.tail.load(std::memory_order_acquire);
    return r.capacity - static_cast<std::size_t>(r.producer_head - r.producer_tail);
  }

  // Appends as many of `samples` as fit, from the front; returns how many.
  std::size_t push(std::span<const float> samples) {
    detail::RingShared& r = *ring_;
    const std::uint64_t head = r.producer_head;
    std::size_t room = r.capacity - static_cast<std::size_t>(head - r.producer_tail);
    if (room < samples.size()) {
      r.producer_tail = r.tail.load(std::memory_order_acquire);
      room = r.capacity - static_cast<std::size_t>(head - r.producer_tail);
    }
    const std::size_t n = std::min(room, samples.size());
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(head) & r.mask;
    const std::size_t first = std::min(n, r.mask + 1 - at);
    float* const data = r.samples.get();
    std::memcpy(data + at, samples.data(), first * sizeof(float));
    std::memcpy(data, samples.data() + first, (n - first) * sizeof(float));
    r.producer_head = head + n;
    r.head.store(head + n, std::memory_order_release);
    return n;
  }

private:
  friend struct SampleRing;
  explicit RingProducer(std::shared_ptr<detail::RingShared> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<detail::RingShared> ring_;
};

class RingConsumer {
public:
  RingConsumer(RingConsumer&&) noexcept = default;
  RingConsumer& operator=(RingConsumer&&) noexcept = default;
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;

  std::size_t capacity() const { return ring_->capacity; }

  // Samples ready to pop now (more may arrive at any moment).
  std::size_t available() {
    detail::RingShared& r = *ring_;
    r.consumer_head = r.head.load(std::memory_order_acquire);
    return static_cast<std::size_t>(r.consumer_head - r.consumer_tail);
  }

  // Takes up to `out.size()` samples, oldest first, into the front of `out`;
  // returns how many.
  std::size_t pop(std::span<float> out) {
    detail::RingShared& r = *ring_;
    const std::uint64_t tail = r.consumer_tail;
    std::size_t ready = static_cast<std::size_t>(r.consumer_head - tail);
    if (ready < out.size()) {
      r.consumer_head = r.head.load(std::memory_order_acquire);
      ready = static_cast<std::size_t>(r.consumer_head - tail);
    }
    const std::size_t n = std::min(ready, out.size());
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(tail) & r.mask;
    const std::size_t first = std::min(n, r.mask + 1 - at);
    const float* const data = r.samples.get();
    std::memcpy(out.data(), data + at, first * sizeof(float));
    std::memcpy(out.data() + first, data, (n - first) * sizeof(float));
    r.consumer_tail = tail + n;
    r.tail.store(tail + n, std::memory_order_release);
    return n;
  }

private:
  friend struct SampleRing;
  explicit RingConsumer(std::shared_ptr<detail::RingShared> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<detail::RingShared> ring_;
};

// The two ends of one ring.
struct SampleRing {
  RingProducer producer;
  RingConsumer consumer;

  // A ring holding at most `capacity` samples (0 gives a ring that is always
  // full and empty). The one allocation of its life happens here; its storage
  // is `capacity` rounded up to a power of two.
  static SampleRing create(std::size_t capacity) {
    const std::size_t storage = std::bit_ceil(std::max<std::size_t>(capacity, 1));
    auto shared = std::make_shared<detail::RingShared>(capacity, storage);
    return SampleRing{RingProducer(shared), RingConsumer(shared)};
  }
};

}  // namespace kestrun_broadcaster_core::runtime
