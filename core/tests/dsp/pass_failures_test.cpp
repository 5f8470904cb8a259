// Failures inside a pass are kept, not logged, until the processing loop
// writes them after the pass.

#include "audio/chain.hpp"
#include "encoder/lame.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <lame/lame.h>

#include <vector>

namespace kestrun_broadcaster_core::encoder::lame {

// Lets the tests replace the handle an encoder owns. reset() passes the new handle to the encoder,
// which then frees it like its own.
struct Mp3EncoderTestAccess {
  // Swaps the encoder's handle for one whose parameters were never set up,
  // which LAME refuses to encode with (code -3).
  static void unprepare(Mp3Encoder& e) { e.lame_.reset(lame_init()); }
};

}  // namespace kestrun_broadcaster_core::encoder::lame

namespace {

using kestrun_broadcaster_core::audio::ChainSettings;
using kestrun_broadcaster_core::audio::PassFailure;
using kestrun_broadcaster_core::audio::SignalChain;
using kestrun_broadcaster_core::encoder::lame::Mp3Encoder;
using kestrun_broadcaster_core::encoder::lame::Mp3EncoderTestAccess;
using kestrun_broadcaster_core::encoder::mp3frame::Frame;

// A failing and a working encoder take turns on one chain. Different bit rates show which of them
// a failure belongs to, and two passes show that failures outlive the clearing of the block.
TEST(PassFailures, AFailedEncodeIsWrittenOnlyAfterThePass) {
  SignalChain chain(ChainSettings{});
  auto good = Mp3Encoder::create(128, 44100);
  auto bad = Mp3Encoder::create(96, 44100);
  ASSERT_TRUE(good && bad);
  Mp3EncoderTestAccess::unprepare(*bad);

  // Capturing starts after both encoders are set up, so a line found later can only come from the
  // passes or from log_failures().
  kb_test::CapturedLog log;
  std::vector<Frame> frames;
  for (int pass = 0; pass < 2; ++pass) {
    // 441 frames are 10 ms at 44.1 kHz. The bad encoder goes first, so its failure must not stop
    // the good one from using the same block.
    chain.add_silence(441);
    chain.process();
    chain.encode(*bad, frames);
    chain.encode(*good, frames);
    chain.clear_block();
  }
  EXPECT_TRUE(log.lines().empty()) << log.all_text();
  ASSERT_EQ(chain.failures().size(), 2u);
  for (const PassFailure& f : chain.failures()) {
    EXPECT_EQ(f.kind, PassFailure::Kind::Encoder);
    EXPECT_EQ(f.kbps, 96u);
    EXPECT_EQ(f.code, -3);
  }

  chain.log_failures();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.all_text();
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, "error");
    EXPECT_EQ(l.target, "kestrun_broadcaster_core::encoder::lame");
    EXPECT_EQ(l.message, "lame encode error bitrate=96 code=-3");
  }
  EXPECT_TRUE(chain.failures().empty());
  // Writing also empties the list, so a second call has nothing to add.
  chain.log_failures();
  EXPECT_EQ(log.lines().size(), 2u) << "written twice";
}

// The chain keeps at most kKeptFailures entries, so a lasting fault cannot make the list grow.
// Three further failures only raise a counter.
TEST(PassFailures, BeyondTheKeptRoomFailuresAreCountedNotKept) {
  SignalChain chain(ChainSettings{});
  auto bad = Mp3Encoder::create(128, 44100);
  ASSERT_TRUE(bad);
  Mp3EncoderTestAccess::unprepare(*bad);
  std::vector<Frame> frames;
  chain.add_silence(441);
  // The block is not cleared in between, so each call fails on the same audio.
  for (std::size_t i = 0; i < SignalChain::kKeptFailures + 3; ++i) chain.encode(*bad, frames);
  EXPECT_EQ(chain.failures().size(), SignalChain::kKeptFailures);
  EXPECT_EQ(chain.failures_not_kept(), 3u);
  kb_test::CapturedLog log;
  chain.log_failures();
  // The counter is reported in one debug line and then starts again from zero.
  EXPECT_EQ(chain.failures_not_kept(), 0u);
  EXPECT_TRUE(log.contains("failures not kept count=3", "debug")) << log.all_text();
}

}  // namespace
