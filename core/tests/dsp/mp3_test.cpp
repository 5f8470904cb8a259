/*
 * Follows MP3 data from single header bytes up to audio that is encoded and decoded again.
 * Hand-made headers test the parser; frames built from them test how the framer finds boundaries
 * in a byte stream; the encoder is then run on sines and its frames are read back with the same
 * parser. The framer keeps bytes, a lock and a skip count between pushes, so each framer test
 * depends on the order of its pushes.
 */
#include "encoder/lame.hpp"
#include "encoder/mp3frame.hpp"

#include "dsp/dsp_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kestrun_broadcaster_core::encoder::lame::lame_version;
using kestrun_broadcaster_core::encoder::lame::Mp3Encoder;
using kestrun_broadcaster_core::encoder::lame::mp3_buffer_size;
using kestrun_broadcaster_core::encoder::lame::version_text;
using kestrun_broadcaster_core::encoder::mp3frame::Frame;
using kestrun_broadcaster_core::encoder::mp3frame::FrameHeader;
using kestrun_broadcaster_core::encoder::mp3frame::Mp3Framer;

using Bytes = std::vector<std::uint8_t>;

// Header bytes: version bits (3 = MPEG 1, 2 = MPEG 2, 0 = MPEG 2.5), layer
// bits (1 = Layer III), bit-rate index, sampling-rate index, padding, mode.
std::array<std::uint8_t, 4> header(unsigned version, unsigned layer, unsigned rate_index, unsigned sr_index,
                                   bool padding = false, unsigned mode = 1) {
  // The second byte holds three sync bits, the version, the layer and a set protection bit. For
  // version 3, layer 1, rate index 9 and sampling index 0 the bytes are FF FB 90 40, with mode 1,
  // joint stereo, in the top bits of the last.
  return {0xFF, static_cast<std::uint8_t>(0xE0 | (version << 3) | (layer << 1) | 1),
          static_cast<std::uint8_t>((rate_index << 4) | (sr_index << 2) | (padding ? 2 : 0)),
          static_cast<std::uint8_t>(mode << 6)};
}

// MPEG 1 frames take 144 * bit rate / sampling rate bytes, rounded down, and the lower versions 72
// times: 144 * 128000 / 44100 = 417.96 gives 417, and padding adds one byte. Version is reported
// as 1, 2 or 25, the last for MPEG 2.5, and mode 3 means one channel.
TEST(FrameHeader, ParsesLengthsAndFields) {
  struct Case {
    std::string name;
    std::array<std::uint8_t, 4> bytes;
    std::size_t len;
    std::uint32_t kbps, rate, samples;
    std::uint8_t version, channels;
  };
  const Case cases[] = {
      {"128k MPEG 1 44.1k", header(3, 1, 9, 0), 417, 128, 44100, 1152, 1, 2},
      {"128k MPEG 1 44.1k padded", header(3, 1, 9, 0, true), 418, 128, 44100, 1152, 1, 2},
      {"128k MPEG 1 48k", header(3, 1, 9, 1), 384, 128, 48000, 1152, 1, 2},
      {"320k MPEG 1 32k", header(3, 1, 14, 2), 1440, 320, 32000, 1152, 1, 2},
      {"64k MPEG 2 22.05k", header(2, 1, 8, 0), 208, 64, 22050, 576, 2, 2},
      {"64k MPEG 2 22.05k padded", header(2, 1, 8, 0, true), 209, 64, 22050, 576, 2, 2},
      {"8k MPEG 2.5 8k mono", header(0, 1, 1, 2, false, 3), 72, 8, 8000, 576, 25, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = FrameHeader::parse(c.bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frame_len, c.len);
    EXPECT_EQ(h->bitrate_kbps, c.kbps);
    EXPECT_EQ(h->sample_rate, c.rate);
    EXPECT_EQ(h->samples, c.samples);
    EXPECT_EQ(h->version, c.version);
    EXPECT_EQ(h->channels, c.channels);
  }
}

TEST(FrameHeader, RejectsWhatIsNotAUsableLayer3Header) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const auto valid = header(3, 1, 9, 0);
  // Copies the valid header and changes one byte, so a rejection can only come from that byte.
  // 0xDB is 0xFB with one sync bit cleared.
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b(valid.begin(), valid.end());
    b[i] = v;
    return b;
  };
  const auto h = [](auto a) { return Bytes(a.begin(), a.end()); };
  const Case cases[] = {
      {"free format", h(header(3, 1, 0, 0))},
      {"bit-rate index 15", h(header(3, 1, 15, 0))},
      {"sampling-rate index 3", h(header(3, 1, 9, 3))},
      {"reserved version", h(header(1, 1, 9, 0))},
      {"layer II", h(header(3, 2, 9, 0))},
      {"layer I", h(header(3, 3, 9, 0))},
      {"no sync byte", with(0, 0xFE)},
      {"short sync", with(1, 0xDB)},
      {"three bytes", Bytes(valid.begin(), valid.begin() + 3)},
  };
  for (const auto& c : cases) EXPECT_FALSE(FrameHeader::parse(c.bytes)) << c.name;
  // The protection bit is ignored.
  EXPECT_TRUE(FrameHeader::parse(with(1, static_cast<std::uint8_t>(valid[1] & 0xFE))));
}

// A frame of `len` bytes: the header, then filler that holds no sync byte.
Bytes fake_frame(std::array<std::uint8_t, 4> h, std::uint8_t fill) {
  // The parse result is used unchecked, so the header passed in must be valid. The filler must not
  // be 0xFF, or a false sync could appear inside the frame.
  const std::size_t len = FrameHeader::parse(h)->frame_len;
  Bytes f(len, fill);
  // The header covers bytes 0 to 3, so byte 4 is the first filler byte, by which the tests below
  // tell frames apart.
  std::memcpy(f.data(), h.data(), 4);
  return f;
}

// Joins the pieces into one push, so the framer has to find the boundaries by itself.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A header alone can be chance, so the first frame is held until another header stands right where
// it ends. Three bytes of b are one short of a header; with 300 bytes a is released, while b still
// lacks 118.
TEST(Mp3Framer, FirstFrameWaitsForTheNextHeaderThenFramesFlow) {
  const Bytes a = fake_frame(header(3, 1, 9, 0), 0x11);
  const Bytes b = fake_frame(header(3, 1, 9, 0, true), 0x22);
  const Bytes c = fake_frame(header(3, 1, 9, 0), 0x33);
  Mp3Framer framer;
  std::vector<Frame> out;

  framer.push(a, out);
  EXPECT_TRUE(out.empty()) << "unconfirmed until the next header arrives";
  framer.push(Bytes(b.begin(), b.begin() + 3), out);
  EXPECT_TRUE(out.empty());
  framer.push(Bytes(b.begin() + 3, b.begin() + 300), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out[0].data()));
  EXPECT_EQ(out[0].size(), 417u);
  EXPECT_TRUE(framer.locked());

  // Locked: a complete frame is cut at once, without waiting for the next.
  framer.push(Bytes(b.begin() + 300, b.end()), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].size(), 418u);
  framer.push(c, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].size(), 417u);
  EXPECT_EQ(framer.buffered(), 0u);
  EXPECT_EQ(framer.skipped(), 0u);
}

TEST(Mp3Framer, SkipsJunkAndResynchronises) {
  const Bytes f1 = fake_frame(header(3, 1, 9, 1), 0x11);
  const Bytes f2 = fake_frame(header(3, 1, 9, 1), 0x22);
  Mp3Framer framer;
  std::vector<Frame> out;
  // One junk byte precedes three frames of 384 bytes. The second header confirms the first frame,
  // and the lock then releases the other two at once, even the last, which nothing follows.
  framer.push(concat({Bytes{0x42}, f1, f2, f1}), out);
  EXPECT_EQ(framer.skipped(), 1u);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& f : out) EXPECT_EQ(f.size(), 384u);

  // Garbage in the middle unlocks; the next frame must be confirmed again.
  out.clear();
  framer.push(concat({Bytes{0x00, 0x01, 0x02}, f2}), out);
  EXPECT_FALSE(framer.locked());
  // The count runs on over the framer's life: one byte from before plus these three.
  EXPECT_EQ(framer.skipped(), 4u);
  EXPECT_TRUE(out.empty());
  framer.push(f1, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes()[4], 0x22);
  EXPECT_EQ(out[1].bytes()[4], 0x11);

  // A false sync inside data whose "next header" does not follow is skipped.
  out.clear();
  Mp3Framer fresh;
  // The four bytes parse as a header of a 417-byte frame, but offset 417 falls in the zeros, so no
  // second header confirms it. All 504 bytes before f1 are skipped.
  fresh.push(concat({Bytes{0xFF, 0xFB, 0x90, 0x00}, Bytes(500, 0x00), f1, f2}), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes()[4], 0x11);
  EXPECT_EQ(fresh.skipped(), 504u);
}

// Copying a Frame adds a holder and does not copy the bytes, so handing one frame to several
// receivers costs no extra memory.
TEST(Mp3Framer, FramesShareTheirBytes) {
  const Bytes f1 = fake_frame(header(3, 1, 9, 0), 0x11);
  const Frame frame = Frame::copy_of(f1);
  const Frame copy = frame;  // NOLINT: a second holder
  EXPECT_EQ(copy.data(), frame.data());
  EXPECT_EQ(frame.use_count(), 2);
}

TEST(Mp3Encoder, BufferSizeFollowsTheBlock) {
  // The size is 1.25 times the samples plus 7200, LAME's worst case: 1440 + 7200 = 8640. The fixed
  // part remains for an empty block.
  EXPECT_EQ(mp3_buffer_size(1152), 8640u);
  EXPECT_EQ(mp3_buffer_size(0), 7200u);
}

TEST(Mp3Encoder, RejectedSettingsAreErrors) {
  auto bad = Mp3Encoder::create(128, 1234);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "lame parameter rejected for 128 kbps");
  auto zero = Mp3Encoder::create(128, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "lame parameter rejected for 128 kbps");
}

// A null version pointer becomes the word unknown, so the second check shows that the library
// really supplied a text.
TEST(Mp3Encoder, VersionText) {
  EXPECT_FALSE(lame_version().empty());
  EXPECT_NE(lame_version(), "unknown");
  EXPECT_EQ(version_text(nullptr), "unknown");
  EXPECT_EQ(version_text("3.100"), "3.100");
}

// Encodes interleaved stereo at `rate` in 10 ms passes and returns the frames.
std::vector<Frame> encode_all(Mp3Encoder& enc, std::uint32_t rate, const std::vector<float>& s) {
  std::vector<Frame> frames;
  // Integer division keeps a pass to whole frames: 22050 / 100 is 220 frames, or 440 floats.
  const std::size_t pass = 2 * (rate / 100);
  for (std::size_t pos = 0; pos < s.size(); pos += pass) {
    const std::size_t n = std::min(pass, s.size() - pos);
    // encode() takes frames, not floats. The check is an EXPECT because a gtest ASSERT can only be
    // used in a function that returns void. The encoder is not flushed, so the last audio stays
    // inside it.
    EXPECT_TRUE(enc.encode(s.data() + pos, n / 2, frames));
  }
  return frames;
}

TEST(Mp3Encoder, ProducesWholeConstantBitRateFramesWithoutTags) {
  struct Case {
    std::uint32_t kbps, rate;
  };
  for (const Case c : {Case{128, 44100}, Case{128, 48000}, Case{64, 22050}, Case{320, 44100}}) {
    SCOPED_TRACE(std::to_string(c.kbps) + "k@" + std::to_string(c.rate));
    auto enc = Mp3Encoder::create(c.kbps, c.rate);
    ASSERT_TRUE(enc) << enc.error();
    const auto frames = encode_all(*enc, c.rate, kb_dsp_test::sine(c.rate, 440.0, -10.0, 3.0));
    ASSERT_GT(frames.size(), 50u);
    // Rates from 32 kHz up are MPEG 1 with 1152 samples in a frame; the lower ones have half as
    // many.
    const std::uint32_t samples = c.rate >= 32000 ? 1152 : 576;
    // LAME holds back up to a few frames of audio.
    EXPECT_GE(frames.size() * samples + 4 * samples, 3u * c.rate);
    for (const auto& f : frames) {
      const auto h = FrameHeader::parse(f.bytes());
      ASSERT_TRUE(h);
      EXPECT_EQ(h->frame_len, f.size());
      EXPECT_EQ(h->bitrate_kbps, c.kbps);
      EXPECT_EQ(h->sample_rate, c.rate);
      EXPECT_EQ(h->channels, 2);
      EXPECT_EQ(f.bytes()[3] >> 6, 1) << "joint stereo";
    }
    // The length is given explicitly because frame data contains zero bytes, which would otherwise
    // end the string early.
    const std::string first(reinterpret_cast<const char*>(frames[0].data()), frames[0].size());
    // A Xing or Info tag would sit in a first frame that carries no audio, which has no place in a
    // live stream.
    EXPECT_EQ(first.find("Xing"), std::string::npos);
    EXPECT_EQ(first.find("Info"), std::string::npos);
    EXPECT_EQ(enc->framer().skipped(), 0u) << "no ID3 tag or junk in front";
  }
}

TEST(Mp3Encoder, DecodedToneKeepsItsPitchAndLevel) {
  const std::uint32_t rate = 44100;
  auto enc = Mp3Encoder::create(128, rate);
  ASSERT_TRUE(enc) << enc.error();
  const auto frames = encode_all(*enc, rate, kb_dsp_test::sine(rate, 440.0, -10.0, 4.0));
  Bytes mp3;
  for (const auto& f : frames) mp3.insert(mp3.end(), f.bytes().begin(), f.bytes().end());
  const auto decoded = kb_dsp_test::decode_mp3(mp3);
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  // Requires more than three seconds of interleaved stereo, so that the stretch taken below lies
  // inside the data.
  ASSERT_GT(decoded.samples.size(), 2u * rate * 3);
  // Skip the encoder's start-up and compare one steady stretch.
  const auto left = kb_dsp_test::channel(decoded.samples, 0);
  // Starts half a second in and spans two seconds, ending at 2.5 s.
  const std::span<const float> steady(left.data() + rate / 2, 2 * rate);
  EXPECT_NEAR(kb_dsp_test::tone_frequency(steady, rate), 440.0, 1.0);
  // LAME quantises a pure tone's spectral line at 128 kbit/s about 0.45 dB low.
  EXPECT_NEAR(kb_dsp_test::rms_dbfs(steady), -10.0 - 3.0103, 0.5);
}

}  // namespace
