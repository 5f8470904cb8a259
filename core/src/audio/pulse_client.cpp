/*
 * Records audio through libpulse: connect_client brings up a threaded main loop with one context
 * on it, and start_record opens float streams on that context. Both wait the same way: a state
 * callback on the loop's thread sends one yes or no through a oneshot, while the caller sleeps on
 * the receiver without the loop's lock, since the callback could not run otherwise. Captured bytes
 * then go from the read callback straight into the target's ring. The parameter builders size the
 * server's buffers for each kind of capture.
 */
#include "audio/pulse_client.hpp"

#include "audio/pulse_socket.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <span>

namespace kestrun_broadcaster_core::audio::pulse {

// The connected client: the library's main loop with its thread, and the
// context on it. Streams keep it alive; it is torn down after the last one.
class PulseClient {
public:
  PulseClient() = default;
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;
  // The thread is stopped first, so the context can be taken apart without the lock; the loop goes
  // last because the context was built on its API. Each step checks its own field, so a client
  // that connect_client abandoned halfway is torn down as far as it was built.
  ~PulseClient() {
    if (loop_ && started_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      // Disconnecting changes the context's state, which would otherwise call on_context_state for
      // an object being destroyed.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // The loop's lock: every call into the library outside its own thread
  // holds it.
  class Lock {
  public:
    // Must not be taken inside a callback: libpulse forbids locking from the loop's own thread,
    // which already holds the lock there.
    explicit Lock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pa_threaded_mainloop* m_;
  };

  // Reads the context's last error, so once the thread runs the caller must hold the lock.
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  // The answer to the connection attempt, sent once from the loop's thread.
  std::optional<runtime::OneshotSender<bool>> ready_;
};

namespace {

constexpr const char* kStreamName = "Kestrun Broadcaster capture";

// States on the way, such as connecting or authorizing, are passed over. The first decisive state
// is sent and the sender dropped, so a connection lost after it became ready sends nothing more.
void on_context_state(pa_context* c, void* userdata) {
  auto* client = static_cast<PulseClient*>(userdata);
  const pa_context_state_t state = pa_context_get_state(c);
  const bool ready = state == PA_CONTEXT_READY;
  const bool over = state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
  if ((ready || over) && client->ready_) {
    (void)client->ready_->send(ready);
    client->ready_.reset();
  }
}

// One record stream and everything its callbacks touch. Its callbacks run on
// the loop's thread with the loop's lock held.
class PaRecordStream final : public RecordStream {
public:
  PaRecordStream(std::shared_ptr<PulseClient> client, RecordTarget target)
      : client_(std::move(client)), target_(std::move(target)) {}

  // Both callbacks hold a raw pointer to this object, so they are detached under the lock, when
  // neither can be running, before the stream is closed. client_ is released after this body,
  // which keeps the loop alive until then.
  ~PaRecordStream() override {
    if (stream_ == nullptr) return;
    PulseClient::Lock lock(client_->loop_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PaRecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(s);
    const bool ready = state == PA_STREAM_READY;
    const bool over = state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    if ((ready || over) && self->answer_) {
      (void)self->answer_->send(ready);
      self->answer_.reset();
    }
  }

  // Empties the whole queue on each call instead of relying on the announced byte count.
  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PaRecordStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      // Length zero means the queue is empty and there is nothing to drop. A hole has a length and
      // must still be dropped, or the next peek would return it again.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // A hole (no data, only a length) is skipped.
      if (data != nullptr) {
        self->writer_.write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), n),
                            self->target_.producer);
      }
      pa_stream_drop(s);
    }
    const auto since = std::chrono::steady_clock::now() - self->target_.origin;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // The clamp keeps an origin in the future from becoming a huge unsigned number. Relaxed order
    // means the stamp only tells a time; a reader must not conclude from it that the samples are
    // visible in the ring.
    self->target_.stamp->store(ms > 0 ? static_cast<std::uint64_t>(ms) : 0, std::memory_order_relaxed);
  }

  std::shared_ptr<PulseClient> client_;
  RecordTarget target_;
  capture::F32leWriter writer_;
  pa_stream* stream_ = nullptr;
  // Filled by start_record before the callbacks are installed, then cleared by on_state; both
  // happen under the loop's lock.
  std::optional<runtime::OneshotSender<bool>> answer_;
};

std::string spec_text(const pa_sample_spec& spec) {
  char buf[PA_SAMPLE_SPEC_SNPRINT_MAX];
  pa_sample_spec_snprint(buf, sizeof buf, &spec);
  return buf;
}

}  // namespace

util::Result<std::shared_ptr<PulseClient>, std::string> connect_client() {
  const auto socket = locate_socket();
  if (!socket) return util::err(std::string("PulseAudio: no PulseAudio socket"));
  auto client = std::make_shared<PulseClient>();
  client->loop_ = pa_threaded_mainloop_new();
  if (client->loop_ == nullptr) return util::err(std::string("PulseAudio: cannot create the main loop"));
  pa_threaded_mainloop_set_name(client->loop_, "pulse-client");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(kOwnName).c_str());
  client->context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(client->loop_), std::string(kOwnName).c_str(), props);
  pa_proplist_free(props);
  if (client->context_ == nullptr) return util::err(std::string("PulseAudio: cannot create the context"));
  auto [tx, rx] = runtime::oneshot<bool>();
  // Sender and callback are in place before the connect call, because the state can change from
  // then on and a missed change would leave the caller waiting until the limit.
  client->ready_.emplace(std::move(tx));
  pa_context_set_state_callback(client->context_, on_context_state, client.get());
  const std::string server = "unix:" + socket->string();
  // No lock is needed up to here: the loop's thread does not run yet, so this thread alone uses
  // the context.
  if (pa_context_connect(client->context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return util::err(fmt::format("PulseAudio: {}", client->error_text()));
  }
  if (pa_threaded_mainloop_start(client->loop_) < 0) return util::err(std::string("PulseAudio: cannot start its thread"));
  client->started_ = true;
  // An empty result means the time ran out; false means the context failed, and then it holds an
  // error text worth reporting.
  const auto ready = block_on_timeout(rx, std::chrono::milliseconds(kRecordTimeout));
  if (!ready) return util::err(std::string("PulseAudio: the server did not answer"));
  if (!*ready) {
    PulseClient::Lock lock(client->loop_);
    return util::err(fmt::format("PulseAudio: {}", client->error_text()));
  }
  return client;
}

// Keeps the source's own rate and channels. For 48000 Hz stereo, max_length is 2 * 48000 * 8 =
// 768000 bytes, two seconds of 4-byte samples, and a fragment is 960 * 2 * 4 = 7680 bytes, 20 ms.
RecordParams source_params(const SourceInfo& source) {
  RecordParams p;
  p.rate = source.sample_spec.rate;
  p.channels = std::max<std::uint8_t>(source.sample_spec.channels, 1);
  p.channel_map = source.channel_map;
  p.source_index = source.index;
  p.max_length = static_cast<std::uint32_t>(p.channels) * p.rate * 8;
  // The inner minimum keeps a fragment at one frame or more when the rate is below 50 and the
  // division gives 0.
  p.fragment_size = std::max<std::uint32_t>(p.rate / 50, 1) * p.channels * 4;
  return p;
}

// All taps get the same format, so their samples can be summed one to one. At 384000 bytes per
// second the limits are again two seconds and 20 ms.
RecordParams tap_params(std::uint32_t monitor_source, std::uint32_t sink_input) {
  RecordParams p;
  p.rate = 48000;
  p.channels = 2;
  p.channel_map = {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT};
  p.source_index = monitor_source;
  p.direct_on_input = sink_input;
  p.max_length = 2 * 384000;
  p.fragment_size = 2 * 3840;
  return p;
}

// Creates and connects the stream under the lock, waits without it, then checks what was granted.
// Error returns destroy the stream object, whose destructor closes whatever was opened.
util::Result<std::unique_ptr<RecordStream>, std::string> start_record(const std::shared_ptr<PulseClient>& client,
                                                                      const RecordParams& params, RecordTarget target) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = params.rate;
  spec.channels = params.channels;
  pa_channel_map map{};
  // A map that does not match the channel count, an empty one included, leaves `map` zeroed; it
  // then fails the validity test below and is replaced by the default layout.
  if (params.channel_map.size() == params.channels) {
    map.channels = params.channels;
    for (std::size_t i = 0; i < params.channel_map.size(); ++i) {
      map.map[i] = static_cast<pa_channel_position_t>(params.channel_map[i]);
    }
  }
  if (!pa_channel_map_valid(&map)) pa_channel_map_init_extend(&map, params.channels, PA_CHANNEL_MAP_DEFAULT);

  auto stream = std::make_unique<PaRecordStream>(client, std::move(target));
  auto [tx, rx] = runtime::oneshot<bool>();
  {
    PulseClient::Lock lock(client->loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, kStreamName);
    stream->stream_ = pa_stream_new_with_proplist(client->context_, kStreamName, &spec, &map, props);
    pa_proplist_free(props);
    if (stream->stream_ == nullptr) return util::err(client->error_text());
    stream->answer_.emplace(std::move(tx));
    pa_stream_set_state_callback(stream->stream_, PaRecordStream::on_state, stream.get());
    pa_stream_set_read_callback(stream->stream_, PaRecordStream::on_read, stream.get());
    // Has to precede the connect call, which carries the restriction to one playback stream to the
    // server.
    if (params.direct_on_input) pa_stream_set_monitor_stream(stream->stream_, *params.direct_on_input);
    pa_buffer_attr attr{};
    attr.maxlength = params.max_length;
    attr.fragsize = params.fragment_size;
    // All ones leaves a field to the server; these three matter for playback only.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The library names a source by text; an index in text form is taken as
    // that index by the server.
    const std::string source = std::to_string(params.source_index);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream->stream_, source.c_str(), &attr, flags) < 0) {
      return util::err(client->error_text());
    }
  }
  const auto ready = block_on_timeout(rx, std::chrono::milliseconds(kRecordTimeout));
  if (!ready) return util::err(std::string("PulseAudio did not answer the record request"));
  if (!*ready) {
    PulseClient::Lock lock(client->loop_);
    return util::err(client->error_text());
  }
  pa_sample_spec granted{};
  {
    PulseClient::Lock lock(client->loop_);
    granted = *pa_stream_get_sample_spec(stream->stream_);
  }
  // The ring's reader counts on the requested layout, so a different grant is refused rather than
  // converted.
  if (granted.format != PA_SAMPLE_FLOAT32LE || granted.rate != params.rate || granted.channels != params.channels) {
    return util::err(fmt::format("PulseAudio changed the stream format to {}", spec_text(granted)));
  }
  return std::unique_ptr<RecordStream>(std::move(stream));
}

}  // namespace kestrun_broadcaster_core::audio::pulse
