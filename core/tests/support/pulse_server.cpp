/*
 * Runs a private PulseAudio daemon with two null sinks and a null source, all its files in a
 * temporary folder, and drives it through the command-line tools. The constructor goes in strict
 * order: start the daemon, wait until it answers, set defaults and volumes, start the recorders,
 * then wait for audio on each monitor. client_env() is what ties it together: the daemon and every
 * tool get the same environment from it, and so meet at the same socket. Tests write a tone, play
 * it in a child process and find its stream in pactl's JSON lists.
 */
#include "support/pulse_server.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace kb_test {

namespace {

using namespace std::chrono_literals;

// Lowest byte first, whatever the machine's own order: 48000 (0xBB80) in 4 bytes becomes 80 BB 00
// 00.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

PulseServer::PulseServer() {
  home_ = dir_ / "home";
  xdg_ = dir_ / "run";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(xdg_);
  ::chmod(xdg_.c_str(), 0700);
  // The daemon makes its socket here by itself, because client_env() sets XDG_RUNTIME_DIR to xdg_.
  // The path has to follow PulseAudio's own layout, or the wait below never ends well.
  socket_ = xdg_ / "pulse" / "native";
  cookie_ = home_ / ".config" / "pulse" / "cookie";
  if (::geteuid() == 0) {
    std::cerr << "warning: the test sound server runs as root (it works, but says it should not)\n";
  }
  const std::string sink_args = " format=float32le rate=48000 channels=2";
  // -n leaves out the default start-up script, so only the modules named here are loaded and no
  // real sound device is touched. The negative idle time keeps the daemon alive while no client is
  // connected.
  std::vector<std::string> argv = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
      "--high-priority=no", "--system=no", "--disallow-exit=yes", "--log-target=stderr", "--log-level=warning",
      "-L", "module-native-protocol-unix",
      "-L", std::string("module-null-sink sink_name=") + kMainSink + sink_args +
                " sink_properties=\"device.description='" + kMainSinkLabel + "'\"",
      "-L", std::string("module-null-sink sink_name=") + kOtherSink + sink_args +
                " sink_properties=\"device.description='" + kOtherSinkLabel + "'\"",
      "-L", std::string("module-null-source source_name=") + kMic +
                " description='" + kMicLabel + "'"};
  ChildProcess::Options options;
  options.env = client_env();
  options.output = dir_ / "pulseaudio.log";
  daemon_ = std::make_unique<ChildProcess>(std::move(argv), std::move(options));

  const bool up = eventually(
      [&] {
        // The socket file is a cheap first test; only an answer to pactl shows that the daemon
        // serves clients.
        if (!std::filesystem::exists(socket_)) return false;
        return run_program({"pactl", "info"}, client_env(), std::nullopt, 2s).status == 0;
      },
      10s);
  if (!up) {
    throw std::runtime_error("the test sound server did not start: " + read_file(dir_ / "pulseaudio.log"));
  }
  // From here on pactl() throws on failure, so a half-configured server never reaches a test.
  pactl({"set-default-sink", kMainSink});
  pactl({"set-default-source", kMic});
  for (const char* sink : {kMainSink, kOtherSink}) pactl({"set-sink-volume", sink, "100%"});
  pactl({"set-source-volume", kMic, "100%"});

  // A null sink renders ahead by the latency its streams ask for, two seconds
  // while nobody asks, and it renders its first block at once when loaded: so
  // for about two seconds after the start nothing new reaches its monitor. A
  // 10 ms recording on each monitor keeps the blocks short from then on, and
  // the fixture waits out that first block (until a recording of each monitor
  // gets its first bytes), so a test's audio flows at once, also on a sink it
  // moves a stream to.
  for (const char* sink : {kMainSink, kOtherSink}) {
    // These recorders are kept in keepers_ for the life of the fixture: if one ended, its sink
    // could fall back to long blocks.
    ChildProcess::Options clock_options;
    clock_options.env = client_env();
    keepers_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"pacat", "--record", std::string("--device=") + sink + ".monitor", "--latency-msec=10",
                                 "--client-name=kb-test-clock", "--raw"},
        std::move(clock_options)));
  }
  for (const char* sink : {kMainSink, kOtherSink}) {
    // head ends after four bytes, so the pipeline does not record on; wc then prints how many
    // bytes arrived.
    const std::string first_bytes = std::string("pacat --record --device=") + sink +
                                    ".monitor --latency-msec=10 --client-name=kb-test-probe --raw | head -c 4 | wc -c";
    RunResult probe;
    try {
      probe = run_program({"sh", "-c", first_bytes}, client_env(), std::nullopt, 30s);
    } catch (const std::exception& e) {
      probe.output = e.what();
    }
    // The status of the pipeline is that of wc, which succeeds on empty input too, so the printed
    // count is what is tested.
    if (probe.output.find('4') == std::string::npos) {
      throw std::runtime_error(std::string("the test sound server's ") + sink + " never rendered: " + probe.output +
                               read_file(dir_ / "pulseaudio.log"));
    }
  }
}

PulseServer::~PulseServer() {
  // The recorders go first, while the server they are connected to still runs.
  keepers_.clear();
  if (daemon_) daemon_->stop();
}

// The entries without a value are variables that could lead a client to another server, cookie or
// device than this fixture's.
std::vector<std::string> PulseServer::client_env() const {
  return environment_with({{"HOME", home_.string()},
                           {"XDG_RUNTIME_DIR", xdg_.string()},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"PULSE_SERVER", std::nullopt},
                           {"PULSE_RUNTIME_PATH", std::nullopt},
                           {"PULSE_COOKIE", std::nullopt},
                           {"PULSE_SINK", std::nullopt},
                           {"PULSE_SOURCE", std::nullopt},
                           {"PULSE_PROP", std::nullopt},
                           {"DISPLAY", std::nullopt},
                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
}

// For code that reads the variables of the test process itself, where client_env() serves child
// processes. The prefix unix: makes the socket path a server address.
PulseServer::Use::Use(const PulseServer& server)
    : server_("PULSE_SERVER", "unix:" + server.socket().string()),
      cookie_("PULSE_COOKIE", server.cookie().string()),
      runtime_("PULSE_RUNTIME_PATH", server.runtime_dir().string()),
      xdg_("XDG_RUNTIME_DIR", server.xdg_.string()) {}

// Returns the tool's output, or throws with the whole command line and that output, so callers
// need not check a status.
std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(argv, client_env(), std::nullopt, 10s);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed with " + std::to_string(r.status) + ": " + r.output);
  }
  return r.output;
}

// Writes a WAV file of 32-bit float samples with the same sine in every channel. The length is cut
// to whole frames: 0.5 s at 48000 Hz is 24000 frames, which makes 192000 data bytes in stereo.
std::filesystem::path PulseServer::tone_file(const std::string& name, double frequency, double amplitude,
                                             double seconds, std::uint32_t rate, std::uint16_t channels) const {
  const auto frames = static_cast<std::uint64_t>(seconds * rate);
  const std::uint64_t data_bytes = frames * channels * 4;
  std::string wav;
  wav.reserve(static_cast<std::size_t>(data_bytes + 64));
  wav += "RIFF";
  // The size of all that follows this field: 4 for WAVE, 26 for the fmt chunk with its header, 12
  // for fact, 8 for the data header, then the samples. With 192000 data bytes it is 192050. A
  // change to any chunk must be carried over here.
  put_le(wav, 4 + 26 + 12 + 8 + data_bytes, 4);
  wav += "WAVE";
  wav += "fmt ";
  // 18 and not 16, because a format other than PCM carries an extension size, the zero written
  // last in this chunk.
  put_le(wav, 18, 4);
  put_le(wav, 3, 2);  // IEEE float
  put_le(wav, channels, 2);
  put_le(wav, rate, 4);
  // Bytes per second, then bytes per frame: 384000 and 8 for stereo at 48000 Hz.
  put_le(wav, static_cast<std::uint64_t>(rate) * channels * 4, 4);
  put_le(wav, channels * 4u, 2);
  put_le(wav, 32, 2);
  put_le(wav, 0, 2);
  wav += "fact";
  put_le(wav, 4, 4);
  // Frames, not samples: the count does not grow with the channels.
  put_le(wav, frames, 4);
  wav += "data";
  put_le(wav, data_bytes, 4);
  // The phase advance per frame in radians; a 1000 Hz tone at 48000 Hz repeats every 48 frames.
  const double step = 2.0 * std::numbers::pi * frequency / rate;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(step * static_cast<double>(i)));
    std::uint32_t bits;
    // Takes the float's bit pattern without a cast that would break the aliasing rules, so
    // put_le() can write it as an integer.
    std::memcpy(&bits, &v, sizeof bits);
    for (std::uint16_t c = 0; c < channels; ++c) put_le(wav, bits, 4);
  }
  const auto path = dir_ / (name + ".wav");
  write_file(path, wav);
  return path;
}

// Returns as soon as the player is started, perhaps before its stream exists; wait_streams() with
// the same client name waits for it. The caller owns the process.
std::unique_ptr<ChildProcess> PulseServer::play(const std::string& client_name, const std::filesystem::path& file,
                                                const std::optional<std::string>& sink) const {
  std::vector<std::string> argv = {"paplay", "--client-name=" + client_name, "--stream-name=" + client_name + " stream",
                                   "--volume=65536", "--latency-msec=20"};
  // Without a sink the stream goes to the server's default, which the constructor set to
  // kMainSink.
  if (sink) argv.push_back("--device=" + *sink);
  argv.push_back(file.string());
  ChildProcess::Options options;
  options.env = client_env();
  options.output = dir_ / "players.log";
  return std::make_unique<ChildProcess>(std::move(argv), std::move(options));
}

std::vector<PulseServer::SinkInput> PulseServer::sink_inputs() const {
  const auto doc = nlohmann::json::parse(pactl({"--format=json", "list", "sink-inputs"}));
  std::vector<SinkInput> out;
  for (const auto& s : doc) {
    SinkInput in;
    in.index = s.at("index").get<std::uint32_t>();
    // The sink's number, not its name; compare it with sink_index().
    in.sink = s.at("sink").get<std::uint32_t>();
    const auto& props = s.at("properties");
    // Not every stream has to carry this property; one without it is still listed.
    if (props.contains("application.name")) in.app = props.at("application.name").get<std::string>();
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<PulseServer::SinkInput> PulseServer::wait_streams(const std::string& app, std::size_t count,
                                                              std::chrono::milliseconds limit) const {
  std::vector<SinkInput> mine;
  const bool ok = eventually(
      [&] {
        // The test runs again and again, so matches from the last try must go first.
        mine.clear();
        for (auto& s : sink_inputs()) {
          if (s.app == app) mine.push_back(s);
        }
        // The count must match exactly: a surplus stream keeps it waiting, and a count of 0 waits
        // until the streams of `app` are gone.
        return mine.size() == count;
      },
      limit);
  if (!ok) throw std::runtime_error(app + " does not have " + std::to_string(count) + " streams");
  return mine;
}

// Asks the server anew on each call, and throws for an unknown name, so a number returned is that
// of a listed sink.
std::uint32_t PulseServer::sink_index(const std::string& name) const {
  const auto doc = nlohmann::json::parse(pactl({"--format=json", "list", "sinks"}));
  for (const auto& s : doc) {
    if (s.at("name").get<std::string>() == name) return s.at("index").get<std::uint32_t>();
  }
  throw std::runtime_error("no sink " + name);
}

}  // namespace kb_test
