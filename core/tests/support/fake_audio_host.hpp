#pragma once
// A host layer that runs no thread of its own: the test plays the capture
// thread, handing blocks and stream errors to the callbacks of the streams
// it has built.

#include "audio/capture_host.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kb_test {

namespace capture = kestrun_broadcaster_core::audio::capture;

struct FakeDeviceSpec {
  std::string name;                         // what describe() gives
  bool describable = true;                  // false: describe() fails
  std::string display;                      // display text
  std::optional<std::string> id;            // identifier text
  bool input = true;
  std::optional<capture::StreamConfig> config;  // none: reading it fails
  std::string config_error = "device busy";
};

class FakeHostDevice final : public capture::HostDevice {
public:
  explicit FakeHostDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}
  kestrun_broadcaster_core::util::Result<std::string, std::string> describe() const override;
  std::string display_text() const override { return spec_.display; }
  std::optional<std::string> id_text() const override { return spec_.id; }
  bool supports_input() const override { return spec_.input; }
  kestrun_broadcaster_core::util::Result<capture::StreamConfig, std::string> default_input_config() const override;
  const FakeDeviceSpec& spec() const { return spec_; }

private:
  FakeDeviceSpec spec_;
};

// One built stream as the test sees it; it outlives the stream itself.
struct FakeStreamState {
  std::string device;  // display text of the device it was built on
  capture::StreamRequest request;
  bool started = false;
  bool dropped = false;
  // Calls the stream's callbacks as its capture thread would; false once the
  // stream is gone (no callback runs after its drop).
  bool deliver(const capture::SampleBlock& block);
  bool error(capture::StreamErrorKind kind, std::string_view text);

  std::mutex lock;
  capture::DataCallback data;
  capture::ErrorCallback on_error;
};

class FakeAudioHost final : public capture::AudioHost {
public:
  std::vector<FakeDeviceSpec> devices_spec;
  std::optional<std::size_t> default_index;  // into devices_spec
  std::optional<std::string> list_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;

  std::string_view backend_name() const override { return "Fake"; }
  kestrun_broadcaster_core::util::Result<std::vector<std::shared_ptr<capture::HostDevice>>, std::string> devices()
      override;
  std::shared_ptr<capture::HostDevice> default_input_device() override;
  kestrun_broadcaster_core::util::Result<std::unique_ptr<capture::HostStream>, std::string> build_input_stream(
      const capture::HostDevice& device, const capture::StreamRequest& request, capture::DataCallback data,
      capture::ErrorCallback error) override;

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<FakeStreamState>> streams();
  int list_calls() const;

private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FakeStreamState>> streams_;
  int list_calls_ = 0;
};

}  // namespace kb_test
