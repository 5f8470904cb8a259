#include "icecast/sink.hpp"

#include "util/clock.hpp"
#include "util/lock.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>

namespace kestrun_broadcaster_core::icecast::sink {

namespace {

std::string_view state_name(api::SinkState state) {
  switch (state) {
    case api::SinkState::Connected: return "Connected";
    case api::SinkState::Connecting: return "Connecting";
    case api::SinkState::AuthFailed: return "AuthFailed";
    case api::SinkState::MountBusy: return "MountBusy";
    case api::SinkState::Unreachable: return "Unreachable";
    case api::SinkState::Error: return "Error";
    case api::SinkState::Idle: return "Idle";
    case api::SinkState::Unsupported: return "Unsupported";
  }
  return "Error";
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

SinkShared::SinkShared(std::shared_ptr<util::Signals> signals_in, api::SinkStatus initial)
    : signals(signals_in ? std::move(signals_in) : std::make_shared<util::Signals>()), status_(std::move(initial)) {}

SinkShared::~SinkShared() { close_fd(guarded_.socket); }

api::SinkStatus SinkShared::status() const {
  auto held = util::lock(status_lock_);
  return status_;
}

void SinkShared::set_state(api::SinkState state, std::optional<StateError> error) {
  auto held = util::lock(status_lock_);
  if (state != status_.state) {
    status_.since = util::rfc3339_now();
    log_.info("sink state stream={} mount={} target={} state={} error={}", status_.stream_id, status_.mount,
              status_.target, state_name(state), error ? error->second : std::string());
    if (state == api::SinkState::Connected) signals->sink_changes.fetch_add(1, std::memory_order_acq_rel);
  } else if ((error ? std::optional<std::string>(error->first) : std::nullopt) == status_.error_code &&
             (error ? std::optional<std::string>(error->second) : std::nullopt) == status_.error) {
    return;
  }
  status_.state = state;
  if (error) {
    status_.error_code = std::move(error->first);
    status_.error = std::move(error->second);
  } else {
    status_.error_code.reset();
    status_.error.reset();
  }
  signals->mark_changed();
}

void SinkShared::add_reconnect() {
  auto held = util::lock(status_lock_);
  ++status_.reconnects;
}

bool SinkShared::register_socket(int socket) {
  auto held = util::lock(guard_lock_);
  if (guarded_.stopped) return false;
  close_fd(guarded_.socket);
  guarded_.socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  return true;
}

void SinkShared::clear_socket() {
  auto held = util::lock(guard_lock_);
  close_fd(guarded_.socket);
  guarded_.socket = -1;
}

void SinkShared::signal_stop() {
  auto held = util::lock(guard_lock_);
  guarded_.stopped = true;
  stop.store(true, std::memory_order_release);
  connected.store(false, std::memory_order_release);
  if (guarded_.socket >= 0) {
    ::shutdown(guarded_.socket, SHUT_RDWR);
    close_fd(guarded_.socket);
    guarded_.socket = -1;
  }
}

std::size_t frame_queue_capacity(std::uint32_t sample_rate) {
  const std::uint64_t rate = std::max<std::uint32_t>(sample_rate, 8000);
  const std::uint64_t samples = sample_rate < 32000 ? 576 : 1152;
  // ceil(3 s / (samples / rate)) = ceil(3 * rate / samples), in integers.
  const std::uint64_t frames = (3 * rate + samples - 1) / samples;
  return static_cast<std::size_t>(std::max<std::uint64_t>(8, frames));
}

FrameQueue make_frame_queue(std::uint32_t sample_rate, std::shared_ptr<SinkShared> shared) {
  auto [tx, rx] = runtime::bounded_channel<encoder::mp3frame::Frame>(frame_queue_capacity(sample_rate));
  return FrameQueue{SinkFeed(std::move(tx), std::move(shared)), std::move(rx)};
}

}  // namespace kestrun_broadcaster_core::icecast::sink
