/*
 * Implements the fake host layer: a list of device specs goes in, and streams that exist only as
 * shared state come out. build_input_stream() puts the callbacks into a FakeStreamState, which the
 * returned stream and the host's list both hold, so a test can still look at it after the stream
 * is gone. deliver() and error() run those callbacks on the caller's thread under the state's
 * lock. Destroying the stream clears them under the same lock, and from then on both calls return
 * false.
 */
#include "support/fake_audio_host.hpp"

namespace kb_test {

namespace util = kestrun_broadcaster_core::util;

util::Result<std::string, std::string> FakeHostDevice::describe() const {
  if (!spec_.describable) return util::err(std::string("cannot describe"));
  return spec_.name;
}

util::Result<capture::StreamConfig, std::string> FakeHostDevice::default_input_config() const {
  if (!spec_.config) return util::err(spec_.config_error);
  return *spec_.config;
}

// The callback runs with the lock held, so a drop on another thread waits until it returns. The
// mutex is not recursive: the callback must not drop its own stream or deliver to it again.
bool FakeStreamState::deliver(const capture::SampleBlock& block) {
  std::lock_guard<std::mutex> g(lock);
  if (!data) return false;
  data(block);
  return true;
}

bool FakeStreamState::error(capture::StreamErrorKind kind, std::string_view text) {
  std::lock_guard<std::mutex> g(lock);
  if (!on_error) return false;
  on_error(capture::StreamError{kind, text});
  return true;
}

namespace {

class FakeStream final : public capture::HostStream {
public:
  FakeStream(std::shared_ptr<FakeStreamState> state, std::optional<std::string> start_error)
      : state_(std::move(state)), start_error_(std::move(start_error)) {}
  ~FakeStream() override {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->dropped = true;
    state_->data = nullptr;
    state_->on_error = nullptr;
  }
  util::Result<void, std::string> start() override {
    // A scripted failure returns before the state is touched, so `started` stays false.
    if (start_error_) return util::err(*start_error_);
    std::lock_guard<std::mutex> g(state_->lock);
    state_->started = true;
    return {};
  }

private:
  std::shared_ptr<FakeStreamState> state_;
  std::optional<std::string> start_error_;
};

}  // namespace

util::Result<std::vector<std::shared_ptr<capture::HostDevice>>, std::string> FakeAudioHost::devices() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Counted before the scripted error is looked at, so failed listings count too.
    ++list_calls_;
  }
  if (list_error) return util::err(*list_error);
  std::vector<std::shared_ptr<capture::HostDevice>> out;
  for (const auto& spec : devices_spec) out.push_back(std::make_shared<FakeHostDevice>(spec));
  return out;
}

std::shared_ptr<capture::HostDevice> FakeAudioHost::default_input_device() {
  if (!default_index) return nullptr;
  // at() throws std::out_of_range when default_index does not point into devices_spec.
  return std::make_shared<FakeHostDevice>(devices_spec.at(*default_index));
}

util::Result<std::unique_ptr<capture::HostStream>, std::string> FakeAudioHost::build_input_stream(
    const capture::HostDevice& device, const capture::StreamRequest& request, capture::DataCallback data,
    capture::ErrorCallback error) {
  if (build_error) return util::err(*build_error);
  auto state = std::make_shared<FakeStreamState>();
  state->device = device.display_text();
  state->request = request;
  state->data = std::move(data);
  state->on_error = std::move(error);
  {
    std::lock_guard<std::mutex> g(lock_);
    streams_.push_back(state);
  }
  // start_error is copied here: changing it later affects only streams built afterwards.
  return std::unique_ptr<capture::HostStream>(std::make_unique<FakeStream>(state, start_error));
}

std::vector<std::shared_ptr<FakeStreamState>> FakeAudioHost::streams() {
  std::lock_guard<std::mutex> g(lock_);
  return streams_;
}

int FakeAudioHost::list_calls() const {
  std::lock_guard<std::mutex> g(lock_);
  return list_calls_;
}

}  // namespace kb_test
