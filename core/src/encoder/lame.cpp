/*
 * Encodes float stereo blocks to MP3 through LAME and hands the bytes to a framer that returns
 * whole frames. LAME's message callbacks receive no context, so a thread-local pointer tells them
 * where they are: set during an encode call, messages go into that encoder's fixed storage and are
 * counted; null, they go to the log. The counted messages stay in the encoder until
 * `take_messages` collects them.
 */
#include "encoder/lame.hpp"

#include "log/log.hpp"
#include "util/text.hpp"

#include <cstdarg>
#include <cstdio>
#include <limits>

namespace kestrun_broadcaster_core::encoder::lame {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::encoder::lame"};

// Where LAME's messages go while an `encode` call runs on this thread: its
// callbacks carry no context, and inside a pass nothing may be logged.
struct InEncode {
  // Both point into the encoder whose `encode` is running, so they are valid only for that call.
  LameMessage* last;
  std::uint32_t* count;
};
// One pointer per thread, so encoders running on different threads never collect each other's
// messages.
thread_local InEncode* t_in_encode = nullptr;

// Keeps a message from inside `encode`: formatted into fixed room, counted.
bool kept_in_encode(bool error, const char* format, va_list args) {
  InEncode* in = t_in_encode;
  if (in == nullptr) return false;
  in->last->error = error;
  const int n = std::vsnprintf(in->last->text.data(), in->last->text.size(), format, args);
  // After a formatting failure the buffer's contents can't be relied on, so the text becomes
  // empty; the message still counts.
  if (n < 0) in->last->text[0] = '\0';
  ++*in->count;
  return true;
}

// LAME reports through printf-style callbacks; its own default writes to
// standard error. Outside `encode` they are routed into the log.
std::string vformat(const char* format, va_list args) {
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n <= 0) return {};
  // `vsnprintf` returns the length the full text would have had, not what it wrote: for a
  // 600-character message n is 600, but only 511 characters and the terminator are in `text`.
  std::string s(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void lame_error_report(const char* format, va_list args) {
  if (kept_in_encode(true, format, args)) return;
  LOG.warn("lame: {}", util::to_utf8_lossy(vformat(format, args)));
}

void lame_debug_report(const char* format, va_list args) {
  if (kept_in_encode(false, format, args)) return;
  LOG.debug("lame: {}", util::to_utf8_lossy(vformat(format, args)));
}

}  // namespace

util::Result<LameHandle, std::string> open_lame(std::uint32_t kbps, std::uint32_t rate) {
  LameHandle lame(lame_init());
  if (!lame) return util::err(std::string("lame_init failed"));
  lame_global_flags* g = lame.get();
  // The callbacks go in before any setting, so that messages from the setters and from
  // `lame_init_params` already reach the log.
  lame_set_errorf(g, lame_error_report);
  lame_set_debugf(g, lame_debug_report);
  lame_set_msgf(g, lame_debug_report);

  // Every setting is applied, then any refusal fails the whole encoder.
  const int in_rate = static_cast<int>(rate);
  const int brate = static_cast<int>(kbps);
  // The setters return 0 on success, so OR-ing the results keeps any refusal visible to the end.
  int refused = 0;
  refused |= lame_set_in_samplerate(g, in_rate);
  refused |= lame_set_out_samplerate(g, in_rate);
  refused |= lame_set_num_channels(g, 2);
  refused |= lame_set_VBR(g, vbr_off);
  refused |= lame_set_brate(g, brate);
  refused |= lame_set_mode(g, JOINT_STEREO);
  refused |= lame_set_quality(g, 2);
  refused |= lame_set_bWriteVbrTag(g, 0);
  lame_set_write_id3tag_automatic(g, 0);
  if (refused != 0) return util::err("lame parameter rejected for " + std::to_string(kbps) + " kbps");

  // Must follow the settings, since LAME derives its internal configuration from them here. On
  // failure the early return closes the handle through its deleter.
  if (lame_init_params(g) < 0) {
    return util::err("lame_init_params failed for " + std::to_string(kbps) + " kbps @ " + std::to_string(rate) +
                     " Hz");
  }
  return lame;
}

util::Result<Mp3Encoder, std::string> Mp3Encoder::create(std::uint32_t kbps, std::uint32_t rate) {
  auto lame = open_lame(kbps, rate);
  if (!lame) return util::err(std::move(lame).error());
  Mp3Encoder e;
  e.lame_ = std::move(lame).value();
  e.kbps_ = kbps;
  return e;
}

// For 1152 frames this is 1152 + 288 + 7200 = 8640 bytes.
std::size_t mp3_buffer_size(std::size_t frames) { return frames + frames / 4 + 7200; }

util::Result<void, int> Mp3Encoder::encode(const float* samples, std::size_t frames,
                                           std::vector<mp3frame::Frame>& out) {
  const std::size_t need = mp3_buffer_size(frames);
  // Grows to the largest block seen and never shrinks, so later blocks of that size or less
  // allocate nothing here.
  if (mp3_buf_.size() < need) mp3_buf_.resize(need);
  // LAME takes 32-bit counts; a pass's block is far below that limit.
  const std::size_t room = std::min<std::size_t>(mp3_buf_.size(), std::numeric_limits<int>::max());
  InEncode in{&last_message_, &messages_};
  // `in` lives on this stack frame, so the previous pointer has to be back in place before any
  // return; otherwise a later callback would write through a dangling pointer.
  InEncode* const outer = t_in_encode;
  t_in_encode = &in;
  const int r = lame_encode_buffer_interleaved_ieee_float(lame_.get(), samples, static_cast<int>(frames),
                                                          mp3_buf_.data(), static_cast<int>(room));
  t_in_encode = outer;
  if (r < 0) return util::err(r);
  // r may be 0 while LAME is still buffering input. The framer holds an incomplete frame until a
  // later call brings the rest.
  framer_.push(std::span<const std::uint8_t>(mp3_buf_.data(), static_cast<std::size_t>(r)), out);
  return {};
}

std::uint32_t Mp3Encoder::take_messages(LameMessage& last) {
  const std::uint32_t n = messages_;
  // With no new messages `last` is left as the caller had it. Only the count is reset, not the
  // stored text.
  if (n > 0) last = last_message_;
  messages_ = 0;
  return n;
}

std::string version_text(const char* text) {
  if (text == nullptr) return "unknown";
  return util::to_utf8_lossy(text);
}

std::string lame_version() { return version_text(get_lame_version()); }

}  // namespace kestrun_broadcaster_core::encoder::lame
