/*
 * Supplies the output tests with both ends of a stream: a request and spec for an output, a tone
 * engine that encodes for it, and a server or decoder that receives it. decode_mount fetches a
 * mount's audio as samples and check_tone reduces them to figures a test can judge. AttemptWatch
 * and FakeSourceServer work on threads of their own, which their destructors stop and join. The
 * log helpers read an output's states and retry waits back from its log lines, so they depend on
 * the exact wording of those lines.
 */
#include "sink/sink_support.hpp"

#include "encoder/lame.hpp"
#include "icecast/tls.hpp"
#include "runtime/watch.hpp"

#include "support/child_process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sink_test {

using namespace std::chrono_literals;

transport::SourceRequest request_for(std::uint16_t port, std::string mount, std::string host) {
  transport::SourceRequest r;
  r.host = std::move(host);
  r.port = port;
  r.mount = std::move(mount);
  r.username = "source";
  r.password = "hackme";
  r.user_agent = "KestrunBroadcaster/0.1.0";
  r.name = "Test FM";
  r.description = "Test FM";
  r.genre = "test";
  r.kind = api::ServerKind::Icecast;
  // Bit rate and sample rate must agree with the encoder made in groups_for, because the request
  // describes the audio that encoder produces. The burst below follows from the same 128.
  r.bitrate = 128;
  r.sample_rate = kRate;
  r.burst = transport::burst_bytes(128);
  r.expect_continue = true;
  return r;
}

sink::SinkSpec spec_for(transport::SourceRequest request, std::string target, std::int64_t stream_id,
                        std::optional<api::ServerKind> kind) {
  sink::SinkSpec s;
  s.stream_name = "Stream " + std::to_string(stream_id);
  s.target = std::move(target);
  // Uses s.target because the parameter has just been moved from. Stream 1 with target "tcp" gives
  // "1/tcp".
  s.key = std::to_string(stream_id) + "/" + s.target;
  s.stream_id = stream_id;
  s.kind = kind;
  // A profile id goes only with a server kind; without one the output stands for a target that has
  // no profile.
  if (kind) s.profile_id = "profile-" + std::to_string(stream_id);
  s.request = std::move(request);
  return s;
}

// Without a test authority no certificate file is passed on. A context that cannot be made throws,
// so a test never goes on with an empty transport.
std::shared_ptr<const transport::SourceTransport> make_transport(const kb_test::TestCa* ca) {
  auto ctx = kb::icecast::tls::TlsContext::create(ca ? std::optional(ca->cert_file()) : std::nullopt);
  if (!ctx) throw std::runtime_error(ctx.error());
  return std::make_shared<const transport::SourceTransport>(*ctx);
}

namespace {
// One encoder serves all the feeds, so every output carries the same encoded tone. No feeds give
// no group, and no encoder is made.
std::vector<kb::audio::OutputGroup> groups_for(const std::vector<sink::SinkFeed>& feeds) {
  std::vector<kb::audio::OutputGroup> groups;
  if (feeds.empty()) return groups;
  auto encoder = kb::encoder::lame::Mp3Encoder::create(128, kRate);
  if (!encoder) throw std::runtime_error(encoder.error());
  groups.push_back(kb::audio::OutputGroup{std::move(encoder).value(), feeds});
  return groups;
}
}  // namespace

ToneEngine::ToneEngine(const std::vector<sink::SinkFeed>& feeds) {
  kb::audio::EngineSettings settings;
  settings.input_device = std::string("kestrun:tone");
  settings.dev_inputs = true;
  settings.sample_rate = kRate;
  // Loudness processing could shift the tone's level, on which wait_for_tone and the level checks
  // depend.
  settings.loudness.enabled = false;
  auto [tx, rx] = kb::runtime::watch(api::Levels{});
  levels_.emplace(std::move(rx));
  auto started = kb::audio::AudioEngine::start(settings, std::move(tx), std::make_shared<util::Signals>());
  if (!started) throw std::runtime_error(started.error());
  engine_.emplace(std::move(started).value());
  // Comes last because the outputs are sent as a command to an engine that is already running.
  set_feeds(feeds);
}

// The threshold of -20 sits 8 dB under the tone and far above silence, so only the tone itself can
// pass it.
bool ToneEngine::wait_for_tone(std::chrono::milliseconds limit) {
  // The tone is at -12 dBFS; silence reads -120.
  return kb_test::eventually([this] { return levels_->borrow()->peak_db[0] > -20.0f; }, limit);
}

ToneEngine::~ToneEngine() { engine_->shutdown(); }

void ToneEngine::set_feeds(const std::vector<sink::SinkFeed>& feeds) {
  engine_->send(kb::audio::cmd::SetOutputs{groups_for(feeds)});
}

Decoded decode_mount(std::uint16_t port, const std::string& mount, int frames, std::chrono::milliseconds limit) {
  // Declared before the child process and therefore destroyed after it: the directory with the log
  // outlives its writer.
  kb_test::TempDir dir;
  kb_test::ChildProcess::Options options;
  options.pipe_stdout = true;
  options.output = dir.path() / "mpg123.log";
  // The decoder mixes to mono and writes raw 16-bit samples to the pipe, ending by itself after
  // the given number of frames.
  kb_test::ChildProcess mpg123({kb_test::find_program("mpg123").string(), "-q", "-m", "-s", "-n",
                                std::to_string(frames), "http://127.0.0.1:" + std::to_string(port) + mount},
                               options);
  Decoded out;
  // A failed read is not passed on as an exception. The caller gets no samples and the reason in
  // errors, so its checks fail with the decoder's own log beside them.
  try {
    const std::string raw = mpg123.read_all(limit);
    // Halving rounds down, so an odd last byte is dropped and the copy stays inside both buffers.
    out.samples.resize(raw.size() / 2);
    std::memcpy(out.samples.data(), raw.data(), out.samples.size() * 2);
  } catch (const std::exception& e) {
    out.errors = std::string(e.what()) + "\n";
  }
  // Stopped before its log is read, so that nothing more is being written to it.
  mpg123.stop();
  out.errors += kb_test::read_file(dir.path() / "mpg123.log");
  return out;
}

ToneCheck check_tone(const std::vector<std::int16_t>& mono, std::uint32_t rate) {
  ToneCheck c;
  // The first second is left out of every figure. At 44100 Hz a window is 2205 samples, which is
  // 50 ms.
  const std::size_t skip = rate;
  const std::size_t window = rate / 20;
  // Less than 1.05 s of audio returns the default result. Past this point there is at least one
  // full window, which the minimum and the median below need.
  if (mono.size() < skip + window) return c;
  std::vector<double> rms;
  // An incomplete window at the end is skipped, since its sum would be divided by the full length
  // and look like a gap.
  for (std::size_t at = skip; at + window <= mono.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) {
      const double v = mono[i] / 32768.0;
      sum += v * v;
    }
    rms.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  std::size_t crossings = 0;
  // Only upward crossings count, one for each cycle, so the rate per second is the frequency:
  // about 440 for a 440 Hz tone.
  for (std::size_t i = skip + 1; i < mono.size(); ++i) crossings += (mono[i - 1] < 0 && mono[i] >= 0) ? 1 : 0;
  c.seconds = static_cast<double>(mono.size() - skip) / rate;
  c.crossings_per_s = static_cast<double>(crossings) / c.seconds;
  c.lowest_rms = *std::min_element(rms.begin(), rms.end());
  // Puts just the middle element in place, without a full sort. With an even count it is the upper
  // of the two middle ones.
  std::nth_element(rms.begin(), rms.begin() + static_cast<std::ptrdiff_t>(rms.size() / 2), rms.end());
  c.median_rms = rms[rms.size() / 2];
  return c;
}

// The thread starts in the initialiser list and uses the flag, the lock and both lists, so thread_
// has to be declared after them.
AttemptWatch::AttemptWatch(std::shared_ptr<sink::SinkShared> shared)
    : shared_(std::move(shared)), thread_([this] {
        std::uint32_t seen = 0;
        while (!stop_.load()) {
          const api::SinkStatus s = shared_->status();
          {
            std::lock_guard held(lock_);
            // Catches up with the counter: if it went from 1 to 3 between two polls, two attempts
            // are added with nearly the same time.
            for (; seen < s.reconnects; ++seen) attempts_.push_back(Clock::now());
            // Only changes are kept, so a state seen in many polls is one entry. A state that
            // comes and goes between two polls is not seen.
            if (states_.empty() || states_.back() != s.state) states_.push_back(s.state);
          }
          std::this_thread::sleep_for(2ms);  // poll interval; stamps only order the attempts
        }
      }) {}

AttemptWatch::~AttemptWatch() {
  stop_.store(true);
  thread_.join();
}

std::vector<Clock::time_point> AttemptWatch::attempts() const {
  // Returns a copy under the lock, as the polling thread may still be appending.
  std::lock_guard held(lock_);
  return attempts_;
}

std::vector<api::SinkState> AttemptWatch::states() const {
  std::lock_guard held(lock_);
  return states_;
}

FakeSourceServer::FakeSourceServer(Mode mode) : mode_(mode) {
  if (mode_ == Mode::NotReading) {
    // Accepted sockets take the listener's buffer: a few kilobytes only.
    const int small = 2048;
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      // The short time-out lets the loop notice stop_ even when nobody connects.
      const int fd = listener_.accept(50ms);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      std::lock_guard held(lock_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeSourceServer::~FakeSourceServer() {
  stop_.store(true);
  // The acceptor ends first, so no worker can be added while they are joined. Holding the lock
  // during the joins cannot block them, because serve never takes it.
  acceptor_.join();
  std::lock_guard held(lock_);
  for (auto& w : workers_) w.join();
}

void FakeSourceServer::serve(int fd) {
  auto idle = [this] {
    // The fake's scripted stall: it holds the connection and does nothing until stopped.
    while (!stop_.load()) std::this_thread::sleep_for(20ms);  // scripted stall; polls the stop
  };
  // Notes once that the client has sent something or hung up, then neither reads nor answers, so
  // the client is left waiting for a reply.
  if (mode_ == Mode::Silent) {
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        spoken_.fetch_add(1);
        break;
      }
    }
    idle();
  } else {
    const std::string head = kb_test::read_until(fd, "\r\n\r\n");
    if (head.find("Expect: 100-continue") != std::string::npos) kb_test::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // Accepted in both remaining modes: the source counts as connected before a stuck server
    // starts to block its writes.
    kb_test::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    if (mode_ == Mode::NotReading) {
      idle();
    } else {
      char buf[16384];
      while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means that the source closed the connection and a negative value an error; both end
        // this worker's reading.
        if (n <= 0) break;
        // Counts what follows the request head, which lets a test compare it with the output's own
        // bytes_sent.
        bytes_.fetch_add(static_cast<std::uint64_t>(n));
      }
    }
  }
  ::close(fd);
}

namespace {
// The lines of this output's mount that carry a "retry_in=".
std::vector<kb_test::LogLine> delay_lines(const kb_test::CapturedLog& log, const std::string& mount) {
  std::vector<kb_test::LogLine> out;
  // The closing space keeps "/a" from matching the lines of a mount such as "/ab".
  const std::string field = "mount=" + mount + " ";
  for (auto& line : log.lines()) {
    if (line.message.find(field) == std::string::npos) continue;
    if (line.message.find("retry_in=") == std::string::npos) continue;
    out.push_back(std::move(line));
  }
  return out;
}
}  // namespace

std::vector<double> logged_delays(const kb_test::CapturedLog& log, const std::string& mount) {
  std::vector<double> out;
  for (const auto& line : delay_lines(log, mount)) {
    // Nine is the length of "retry_in=", and stod stops at the first character that is no part of
    // a number. The search cannot fail, since delay_lines kept only lines with that field.
    out.push_back(std::stod(line.message.substr(line.message.find("retry_in=") + 9)));
  }
  return out;
}

std::vector<Clock::time_point> logged_delay_times(const kb_test::CapturedLog& log, const std::string& mount) {
  std::vector<Clock::time_point> out;
  // The same filter as in logged_delays, so entry k of both lists comes from the same line as long
  // as nothing is logged between the two calls.
  for (const auto& line : delay_lines(log, mount)) out.push_back(line.at);
  return out;
}

std::vector<Clock::time_point> logged_state_times(const kb_test::CapturedLog& log, const std::string& mount,
                                                  const std::string& state) {
  std::vector<Clock::time_point> out;
  const std::string field = " mount=" + mount + " ";
  // With a space on both sides the state has to match as a whole word.
  const std::string entered = " state=" + state + " ";
  for (const auto& line : log.lines()) {
    if (line.message.rfind("sink state ", 0) != 0 || line.message.find(field) == std::string::npos) continue;
    if (line.message.find(entered) != std::string::npos) out.push_back(line.at);
  }
  return out;
}

std::vector<std::string> logged_states(const kb_test::CapturedLog& log, const std::string& mount) {
  std::vector<std::string> out;
  const std::string field = " mount=" + mount + " ";
  for (const auto& line : log.lines()) {
    if (line.message.rfind("sink state ", 0) != 0 || line.message.find(field) == std::string::npos) continue;
    const auto at = line.message.find(" state=");
    const auto end = line.message.find(' ', at + 7);
    // Seven is the length of " state=". For " state=Connected " the next space is 16 places on, so
    // 16 - 7 = 9 characters are taken. With no space after it, the rest of the line is taken.
    out.push_back(line.message.substr(at + 7, end - at - 7));
  }
  return out;
}

void wait_for_given_up_threads() {
  // Throws rather than returning a result, so a thread that outlives its 30 s cannot go unnoticed
  // by the caller.
  if (!util::wait_given_up(30s)) throw std::runtime_error("an output thread given up never ended");
}

}  // namespace sink_test
