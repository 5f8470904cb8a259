#pragma once
// A private sound server for one test: its own PulseAudio daemon with HOME and
// XDG_RUNTIME_DIR in a temporary directory, two null sinks and a null source,
// every volume at 0 dB. Players are started with paplay under chosen client
// names; pactl moves streams and unloads modules. Tests never reach a server
// they did not start: `Use` points this process at this one only. A daemon
// that cannot be started throws, so the test fails. Run as root, the daemon
// works but says it should not; the fixture passes that on as a warning.

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kb_test {

class PulseServer {
public:
  // The devices every server starts with (name, then description).
  static constexpr const char* kMainSink = "kb_main";
  static constexpr const char* kMainSinkLabel = "Main Output";
  static constexpr const char* kOtherSink = "kb_other";
  static constexpr const char* kOtherSinkLabel = "Other Output";
  static constexpr const char* kMic = "kb_mic";
  static constexpr const char* kMicLabel = "Test Microphone";

  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // The server's own directory, which holds the socket as "native".
  std::filesystem::path runtime_dir() const { return socket_.parent_path(); }
  const std::filesystem::path& cookie() const { return cookie_; }
  const TempDir& dir() const { return dir_; }
  // The environment of the command-line clients (pactl, paplay).
  std::vector<std::string> client_env() const;

  // Points this process at this server for the object's life: PULSE_SERVER,
  // PULSE_COOKIE, PULSE_RUNTIME_PATH and XDG_RUNTIME_DIR all name it.
  class Use {
  public:
    explicit Use(const PulseServer& server);

  private:
    EnvOverride server_, cookie_, runtime_, xdg_;
  };

  // Runs pactl with `args`; throws with its output when it fails.
  std::string pactl(const std::vector<std::string>& args) const;

  // A 32-bit float WAV of a sine at `frequency` with peak `amplitude`, the
  // same on every channel, `seconds` long, in the server's directory.
  std::filesystem::path tone_file(const std::string& name, double frequency, double amplitude, double seconds,
                                  std::uint32_t rate = 48000, std::uint16_t channels = 2) const;

  // Plays `file` with paplay as the client `client_name` (its
  // "application.name") at 0 dB on `sink` (none: the default sink). It asks
  // for 20 ms of latency: a null sink renders in blocks of the latency its
  // streams ask for, and paplay's default of two seconds would hold back a
  // recording that starts later for that long.
  std::unique_ptr<ChildProcess> play(const std::string& client_name, const std::filesystem::path& file,
                                     const std::optional<std::string>& sink = std::nullopt) const;

  struct SinkInput {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    std::string app;  // application.name
  };
  std::vector<SinkInput> sink_inputs() const;
  // Waits until `app` has `count` playback streams; throws after `limit`.
  std::vector<SinkInput> wait_streams(const std::string& app, std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::uint32_t sink_index(const std::string& name) const;

private:
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path xdg_;
  std::filesystem::path socket_;
  std::filesystem::path cookie_;
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> keepers_;  // short render blocks on every sink
};

}  // namespace kb_test
