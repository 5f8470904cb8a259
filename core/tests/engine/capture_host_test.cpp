// What a host-layer stream's callbacks make of the blocks and errors the
// host layer hands them.

#include "audio/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace capture = kestrun_broadcaster_core::audio::capture;
namespace runtime = kestrun_broadcaster_core::runtime;
using capture::SampleFormat;

struct Fed {
  runtime::RingConsumer consumer;
  std::shared_ptr<capture::InputHealth> health;
  capture::DataCallback data;
  capture::ErrorCallback error;

  std::vector<float> drain() {
    std::vector<float> out(consumer.available());
    consumer.pop(out);
    return out;
  }
};

Fed feed(SampleFormat format, std::size_t capacity = 64) {
  auto ring = runtime::SampleRing::create(capacity);
  auto health = capture::InputHealth::create();
  auto [data, error] = capture::host_callbacks(format, std::move(ring.producer), health);
  return Fed{std::move(ring.consumer), std::move(health), std::move(data), std::move(error)};
}

template <typename T>
std::vector<float> convert(SampleFormat format, std::vector<T> raw) {
  Fed f = feed(format);
  f.data(capture::SampleBlock{format, raw.data(), raw.size()});
  return f.drain();
}

TEST(CaptureHost, ConvertsEveryFormat) {
  using V = std::vector<float>;
  EXPECT_EQ(convert<std::int8_t>(SampleFormat::I8, {-128, 0, 64}), (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<std::int16_t>(SampleFormat::I16, {-32768, 16384, 32767}), (V{-1.0f, 0.5f, 32767.0f / 32768.0f}));
  // 24 bits in 32: sign-extended, and also with the top byte left unset.
  EXPECT_EQ(convert<std::int32_t>(SampleFormat::I24, {-8388608, 0x00800000, 4194304, 0x7F400000}),
            (V{-1.0f, -1.0f, 0.5f, 0.5f}));
  EXPECT_EQ(convert<std::int32_t>(SampleFormat::I32, {INT32_MIN, 1 << 30}), (V{-1.0f, 0.5f}));
  EXPECT_EQ(convert<std::int64_t>(SampleFormat::I64, {INT64_MIN, std::int64_t{1} << 62}), (V{-1.0f, 0.5f}));
  EXPECT_EQ(convert<std::uint8_t>(SampleFormat::U8, {0, 128, 192}), (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<std::uint16_t>(SampleFormat::U16, {0, 32768, 65535}), (V{-1.0f, 0.0f, 0.999969482421875f}));
  EXPECT_EQ(convert<std::uint32_t>(SampleFormat::U24, {0, 8388608, 12582912}), (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<std::uint32_t>(SampleFormat::U32, {0, 2147483648u, 3221225472u}), (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<std::uint64_t>(SampleFormat::U64, {0, std::uint64_t{1} << 63, std::uint64_t{3} << 62}),
            (V{-1.0f, 0.0f, 0.5f}));
  // Floats pass unclipped.
  EXPECT_EQ(convert<float>(SampleFormat::F32, {1.5f, -0.25f}), (V{1.5f, -0.25f}));
  EXPECT_EQ(convert<double>(SampleFormat::F64, {1.5, 0.1}), (V{1.5f, 0.1f}));
}

TEST(CaptureHost, FullRingKeepsTheOldestAndStillCountsDelivery) {
  Fed f = feed(SampleFormat::F32, 4);
  const std::vector<float> first = {1, 2, 3};
  f.data({SampleFormat::F32, first.data(), first.size()});
  // The delivery stamp counts whole milliseconds: the clock has to move on
  // before the second block. sleep_for waits at least this long however busy
  // the machine is; nothing here waits for another thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // moves the clock on
  const std::uint64_t before = f.health->last_data_ms.load();
  const std::vector<float> second = {4, 5, 6};
  f.data({SampleFormat::F32, second.data(), second.size()});
  EXPECT_EQ(f.drain(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_GT(f.health->last_data_ms.load(), before);
  // Nothing fits at all: delivery counts all the same.
  Fed full = feed(SampleFormat::F32, 2);
  full.data({SampleFormat::F32, first.data(), first.size()});
  // As above: at least 5 ms of clock between the blocks, no other thread involved.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // moves the clock on
  full.data({SampleFormat::F32, second.data(), second.size()});
  EXPECT_GE(full.health->last_data_ms.load(), 5u);
  EXPECT_EQ(full.drain(), (std::vector<float>{1, 2}));
}

TEST(CaptureHost, ABlockOfAnotherFormatIsIgnored) {
  Fed f = feed(SampleFormat::I16);
  // A stamp taken now would be non-zero: the clock moves on (at least 5 ms,
  // whatever the load) so that a counted delivery could not hide as 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // moves the clock on
  const std::vector<float> block = {0.5f, 0.5f};
  f.data({SampleFormat::F32, block.data(), block.size()});
  EXPECT_EQ(f.consumer.available(), 0u);
  EXPECT_EQ(f.health->last_data_ms.load(), 0u);
}

TEST(CaptureHost, OnlyRealStreamErrorsFailTheInput) {
  using K = capture::StreamErrorKind;
  for (K harmless : {K::Rerouted, K::RealtimeRefused, K::Xrun}) {
    Fed f = feed(SampleFormat::F32);
    f.error({harmless, "meh"});
    EXPECT_FALSE(f.health->has_failed());
    EXPECT_FALSE(f.health->first_error());
  }
  for (K bad : {K::DeviceBusy, K::DeviceNotAvailable, K::HostUnavailable, K::InvalidInput, K::PermissionDenied,
                K::ResourceLimit, K::ConfigInvalidated, K::ConfigNotSupported, K::OperationNotSupported, K::Backend,
                K::Other}) {
    Fed f = feed(SampleFormat::F32);
    f.error({bad, "device unplugged"});
    EXPECT_TRUE(f.health->has_failed());
    EXPECT_EQ(f.health->first_error(), "device unplugged");
    f.error({K::DeviceNotAvailable, "second"});
    EXPECT_EQ(f.health->first_error(), "device unplugged");
  }
}

}  // namespace
