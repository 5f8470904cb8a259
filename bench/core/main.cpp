// The whole core as the application runs it, stand-alone and on air: the
// development tone resampled to 44.1 kHz, the leveller, one 128 kbit/s
// encoder and three outputs (Icecast over TCP, Icecast over TLS, SHOUTcast
// v1) to icecast2 on loopback, started by core-runner from a seeded data
// directory (the core resumes on air by itself).
//
//   core [--seconds 60] [--input tone|pulse] [--runner PATH]
//
// With "--input pulse" the input is the live path instead: a private
// PulseAudio server of the benchmark's own plays pink noise into a null
// sink, and the core captures that sink's monitor ("loopback:"), as a
// station capturing another program's output does. The references then
// encode the same noise.
//
// From 10 s after the start to the end it measures the runner's CPU time,
// LAME alone on as much of a tone in this process, and the rewrites of
// "snapshot.json". It fails, saying why, unless icecast2 lists the three
// mounts. The last lines are the figures:
//   audio_s=                   seconds of audio measured
//   snapshot_writes=           rewrites of "snapshot.json" meanwhile
//   overhead=                  cpu_ms_per_audio_s / lame_only_ms_per_audio_s
//   cpu_ms_per_audio_s=        the runner's CPU time per second of audio
//   lame_only_ms_per_audio_s=  the encoder alone per second of audio
//   rss_mb=                    the runner's peak resident size
//
// Before them, to show where the time and the memory go:
//   thread_ms_per_audio_s.NAME=  CPU time per second of audio of the runner's
//                                threads by name (the outputs' "sink-*"
//                                together, the run time's "kestrun-core"
//                                together)
//   lame_paced_ms_per_audio_s=   LAME alone again, but in 10 ms passes kept
//                                in real time as the processing thread runs
//                                it: the price of that cadence alone (waking
//                                up, cold caches), with none of the engine's
//                                other work
//   rss_floor_mb=                the peak resident size of core-runner that
//                                only loads its libraries and exits (a bad
//                                argument): what no code of ours can lower
//   writes_per_s.NAME=           write calls per second of each output's
//                                thread (by thread name), counted by perf
//                                for 5 s after the measurement
//   sound_server_ms_per_audio_s= with "--input pulse": the sound server's own
//                                CPU time per second of audio
//   player_ms_per_audio_s=       with "--input pulse": the noise player's
//                                (paplay's) CPU time per second of audio

#include "encoder/lame.hpp"
#include "persist/state.hpp"
#include "secrets/secret_store.hpp"

#include "support/child_process.hpp"
#include "support/icecast_server.hpp"
#include "support/pulse_server.hpp"
#include "support/test_support.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kb = kestrun_broadcaster_core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kBitrate = 128;
constexpr double kWarmUp = 10.0;

int fail(const std::string& why) {
  std::fprintf(stderr, "core benchmark failed: %s\n", why.c_str());
  return 1;
}

// User plus system time from a "stat" file of /proc, in milliseconds.
double cpu_ms_in(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User plus system time of a process, in milliseconds.
double cpu_ms_of(pid_t pid) { return cpu_ms_in("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU time of each thread of a process now, by thread id, with its name.
struct ThreadTime {
  std::string name;
  double ms = 0;
};
std::map<std::string, ThreadTime> thread_times(pid_t pid) {
  std::map<std::string, ThreadTime> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    ThreadTime t;
    std::getline(comm, t.name);
    t.ms = cpu_ms_in(task.path() / "stat");
    if (t.ms >= 0) out[task.path().filename().string()] = t;
  }
  return out;
}

// The send(2) calls (an output's writes, plain or TLS) of each thread of a
// process over `seconds`, by thread name, counted by perf on the system
// call's trace point; empty when perf cannot count them.
std::map<std::string, double> sends_by_thread(pid_t pid, double seconds, const std::filesystem::path& out) {
  std::map<std::string, double> by_name;
  auto run = kb_test::run_program({"perf", "stat", "-x", ",", "--per-thread", "-e", "syscalls:sys_enter_sendto", "-o",
                                   out.string(), "-p", std::to_string(pid), "--", "sleep",
                                   std::to_string(seconds)},
                                  {}, std::nullopt, std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 20000));
  if (run.status != 0) return by_name;
  std::istringstream lines(kb_test::read_file(out));
  std::string line;
  while (std::getline(lines, line)) {
    // "NAME-TID,COUNT,,EVENT,..."
    const auto comma = line.find(',');
    if (line.empty() || line[0] == '#' || comma == std::string::npos) continue;
    std::string thread = line.substr(0, comma);
    const auto dash = thread.rfind('-');
    if (dash != std::string::npos) thread.resize(dash);
    const auto next = line.find(',', comma + 1);
    try {
      by_name[thread] += std::stod(line.substr(comma + 1, next - comma - 1));
    } catch (const std::exception&) {
    }
  }
  return by_name;
}

// The group a thread's time is shown under: one per name, the outputs and
// the run time's workers each together.
std::string thread_group(const std::string& name) {
  if (name.rfind("sink-", 0) == 0 && name != "sink-join") return "sink-*";
  return name;
}

// The peak resident size, in MB, of `program` run with a bad argument: it
// loads its libraries, prints its usage and exits.
double load_only_rss_mb(const char* program) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("--no-such-option"), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double peak_rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

std::set<std::string> listed_mounts(std::uint16_t port) {
  std::set<std::string> out;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  auto reply = client.Get("/status-json.xsl");
  if (!reply || reply->status != 200) return out;
  const auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("icestats") || !doc["icestats"].contains("source")) return out;
  auto sources = doc["icestats"]["source"];
  if (sources.is_object()) sources = nlohmann::json::array({sources});
  for (const auto& s : sources) {
    const std::string url = s.value("listenurl", std::string());
    auto at = url.find("//");
    at = at == std::string::npos ? at : url.find('/', at + 2);
    if (at != std::string::npos) out.insert(url.substr(at));
  }
  return out;
}

// What identifies one write of a file: its modification time and size.
std::string file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size) + "/" + std::to_string(st.st_ino);
}

// The input signal of the references: the tone, or pink noise.
enum class Input { Tone, Pulse };

// Pink noise (Paul Kellet's economy filter on white noise) at about -12 dBFS,
// the same sequence every run.
class PinkNoise {
public:
  float next() {
    const double white = dist_(rng_);
    b0_ = 0.99765 * b0_ + white * 0.0990460;
    b1_ = 0.96300 * b1_ + white * 0.2965164;
    b2_ = 0.57000 * b2_ + white * 1.0526913;
    return static_cast<float>(0.05 * (b0_ + b1_ + b2_ + white * 0.1848));
  }

private:
  std::mt19937 rng_{12345};
  std::uniform_real_distribution<double> dist_{-1.0, 1.0};
  double b0_ = 0, b1_ = 0, b2_ = 0;
};

// Fills `block` stereo frames of the input signal from sample `done` on.
class Signal {
public:
  explicit Signal(Input input) : input_(input) {}
  void fill(std::vector<float>& samples, std::size_t done, std::size_t block) {
    for (std::size_t i = 0; i < block; ++i) {
      float v = 0;
      if (input_ == Input::Tone) {
        const double t = static_cast<double>(done + i) / kRate;
        v = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t));
      } else {
        v = noise_.next();
      }
      samples[2 * i] = samples[2 * i + 1] = v;
    }
  }

private:
  Input input_;
  PinkNoise noise_;
};

// A 16-bit stereo WAV of `seconds` of the pink noise at `rate`.
std::string pink_wav(double seconds, std::uint32_t rate) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * 4;
  std::string wav;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  wav += "RIFF";
  put(36 + data_bytes, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(rate, 4);
  put(rate * 4, 4);
  put(4, 2);
  put(16, 2);
  wav += "data";
  put(data_bytes, 4);
  PinkNoise noise;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float v = std::clamp(noise.next(), -1.0f, 1.0f);
    const auto s16 = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f)));
    put(s16, 2);
    put(s16, 2);
  }
  return wav;
}

// The process ids of this process's children named `name`.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text;
    try {
      std::ifstream in(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (text.substr(open + 1, close - open - 1) == name && ppid == static_cast<long>(getpid())) {
      out.push_back(static_cast<pid_t>(std::stol(id)));
    }
  }
  return out;
}

double cpu_ms_of_all(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += std::max(0.0, cpu_ms_of(p));
  return sum;
}

// LAME alone on `seconds` of the input signal (a 440 Hz tone at -12 dBFS, or
// pink noise), 10 ms at a time, in CPU milliseconds of this thread.
double lame_only_ms(double seconds, Input input) {
  auto encoder = kb::encoder::lame::Mp3Encoder::create(kBitrate, kRate);
  if (!encoder) return -1;
  const std::size_t block = kRate / 100;
  std::vector<float> samples(2 * block);
  std::vector<kb::encoder::mp3frame::Frame> frames;
  const auto total = static_cast<std::size_t>(seconds * kRate);
  Signal signal(input);
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (std::size_t done = 0; done < total; done += block) {
    signal.fill(samples, done, block);
    frames.clear();
    (void)encoder->encode(samples.data(), block, frames);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
}

// LAME alone on `seconds` of the input signal in 10 ms passes on an absolute
// real-time schedule, as the processing thread runs it, in CPU milliseconds
// of this thread (the sleeps between passes included, as they are in the
// runner's figure).
double lame_paced_ms(double seconds, Input input) {
  auto encoder = kb::encoder::lame::Mp3Encoder::create(kBitrate, kRate);
  if (!encoder) return -1;
  const std::size_t block = kRate / 100;
  std::vector<float> samples(2 * block);
  std::vector<kb::encoder::mp3frame::Frame> frames;
  const auto total = static_cast<std::size_t>(seconds * kRate);
  Signal signal(input);
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  const auto start = Clock::now();
  std::size_t pass = 0;
  for (std::size_t done = 0; done < total; done += block) {
    signal.fill(samples, done, block);
    frames.clear();
    (void)encoder->encode(samples.data(), block, frames);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * ++pass);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
}

// The paced reference runs this long at most: its figure settles well
// within that, and the benchmark takes no more than that longer.
constexpr double kPacedSeconds = 15.0;

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  Input input = Input::Tone;
  std::string runner_path = KB_CORE_RUNNER;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--input" && i + 1 < argc && (std::string(argv[i + 1]) == "tone" || std::string(argv[i + 1]) == "pulse")) {
      input = std::string(argv[++i]) == "tone" ? Input::Tone : Input::Pulse;
    } else if (arg == "--runner" && i + 1 < argc) {
      runner_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: core [--seconds S] [--input tone|pulse] [--runner PATH]\n");
      return 2;
    }
  }
  if (seconds <= kWarmUp + 1) return fail("--seconds must be more than " + std::to_string(kWarmUp + 1));

  kb_test::IcecastServer server;
  kb_test::TempDir data;
  kb_test::TempDir logs;

  // The live path: a sound server of our own playing noise into its main
  // sink for the whole run; the runner finds it through this process's
  // environment.
  std::unique_ptr<kb_test::PulseServer> sound;
  std::unique_ptr<kb_test::PulseServer::Use> use_sound;
  std::unique_ptr<kb_test::ChildProcess> player;
  std::vector<pid_t> sound_pids;
  if (input == Input::Pulse) {
    sound = std::make_unique<kb_test::PulseServer>();
    use_sound = std::make_unique<kb_test::PulseServer::Use>(*sound);
    sound_pids = children_named("pulseaudio");
    if (sound_pids.size() != 1) return fail("cannot find the sound server's process");
    const auto noise = sound->dir() / "pink.wav";
    kb_test::write_file(noise, pink_wav(seconds + 30, 48000));
    player = sound->play("noise", noise, std::string(kb_test::PulseServer::kMainSink));
  }

  kb::persist::PersistedState state;
  state.mode = kb::api::Mode::Standalone;
  state.standalone.on_air = true;
  state.input_device = input == Input::Tone ? std::string("kestrun:tone")
                                            : std::string("loopback:") + kb_test::PulseServer::kMainSink;
  state.loudness.enabled = true;
  auto profile = [&](std::string id, kb::api::ServerKind kind, std::uint16_t port, bool tls, std::string mount) {
    kb::api::ServerProfile p;
    p.id = id;
    p.name = id;
    p.kind = kind;
    p.host = "127.0.0.1";
    p.port = port;
    p.tls = tls;
    p.mount = std::move(mount);
    p.bitrate = kBitrate;
    return p;
  };
  state.profiles = {profile("tcp", kb::api::ServerKind::Icecast, server.plain_port(), false, "/tcp"),
                    profile("tls", kb::api::ServerKind::Icecast, server.tls_port(), true, "/tls"),
                    profile("shout", kb::api::ServerKind::Shoutcast1, server.shoutcast_port(), false, "")};
  auto bytes = state.to_bytes();
  if (!bytes) return fail("cannot encode the state");
  kb_test::write_file(data / "state.json", *bytes);
  {
    kb_test::EnvOverride file_mode("KESTRUN_BROADCASTER_SECRETS", "file");
    auto store = kb::secrets::SecretStore::open(data.path());
    for (const auto& p : state.profiles) {
      if (!store.set(std::string(kb::secrets::kProfilePasswordPrefix) + p.id, server.options().source_password)) {
        return fail("cannot write secrets.json");
      }
    }
  }

  const auto env = kb_test::environment_with({{"KESTRUN_BACKEND_URL", "https://127.0.0.1:9"},
                                              {"KESTRUN_BROADCASTER_SECRETS", "file"},
                                              {"KESTRUN_BROADCASTER_NO_INHIBIT", "1"},
                                              {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"},
                                              {"KESTRUN_BROADCASTER_EXTRA_CA", server.ca().cert_file().string()}});
  const auto started = Clock::now();
  kb_test::ChildProcess runner({runner_path, "--data-dir", data.path().string()},
                               {env, logs / "runner.log", false, std::nullopt});
  const auto at = [&](double s) { return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };

  std::this_thread::sleep_until(at(kWarmUp));
  const double cpu_start = cpu_ms_of(runner.pid());
  const auto threads_start = thread_times(runner.pid());
  const double sound_start = cpu_ms_of_all(sound_pids);
  const double player_start = player ? cpu_ms_of(player->pid()) : 0.0;
  const auto measure_start = Clock::now();
  std::string stamp = file_stamp(data / "snapshot.json");
  int writes = 0;
  while (Clock::now() < at(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = file_stamp(data / "snapshot.json");
    if (now != stamp) {
      ++writes;
      stamp = now;
    }
  }
  const double cpu_end = cpu_ms_of(runner.pid());
  const auto threads_end = thread_times(runner.pid());
  const double sound_end = cpu_ms_of_all(sound_pids);
  const double player_end = player ? cpu_ms_of(player->pid()) : 0.0;
  const double audio_s = std::chrono::duration<double>(Clock::now() - measure_start).count();
  const double rss = peak_rss_mb(runner.pid());
  const auto mounts = listed_mounts(server.plain_port());
  // Counting the writes costs a little of its own, so it follows the window.
  constexpr double kWriteCountSeconds = 5;
  const auto sends = sends_by_thread(runner.pid(), kWriteCountSeconds, logs / "perf.txt");
  kill(runner.pid(), SIGTERM);
  (void)runner.wait(std::chrono::seconds(15));

  for (const std::string m : {"/tcp", "/tls", kb_test::IcecastServer::kShoutcastMount}) {
    if (mounts.count(m) == 0) {
      return fail("icecast2 does not list " + m + "; runner log:\n" + kb_test::read_file(logs / "runner.log") +
                  "\nserver log:\n" + server.error_log());
    }
  }
  if (cpu_start < 0 || cpu_end < 0) return fail("cannot read the runner's CPU time");

  const double cpu_per_s = (cpu_end - cpu_start) / audio_s;
  const double lame_per_s = lame_only_ms(audio_s, input) / audio_s;
  const double paced_s = std::min(audio_s, kPacedSeconds);
  const double paced_per_s = lame_paced_ms(paced_s, input) / paced_s;

  // A thread that started inside the window counts from zero; one that ended
  // in it is left out (the stand-alone station starts and ends none).
  std::map<std::string, double> by_group;
  for (const auto& [id, end] : threads_end) {
    const auto begun = threads_start.find(id);
    by_group[thread_group(end.name)] += end.ms - (begun == threads_start.end() ? 0.0 : begun->second.ms);
  }
  for (const auto& [group, ms] : by_group) std::printf("thread_ms_per_audio_s.%s=%.2f\n", group.c_str(), ms / audio_s);
  if (sends.empty()) std::fprintf(stderr, "perf could not count the outputs' writes\n");
  for (const auto& [name, count] : sends) {
    if (thread_group(name) == "sink-*") std::printf("writes_per_s.%s=%.1f\n", name.c_str(), count / kWriteCountSeconds);
  }
  if (input == Input::Pulse) {
    std::printf("sound_server_ms_per_audio_s=%.2f\n", (sound_end - sound_start) / audio_s);
    std::printf("player_ms_per_audio_s=%.2f\n", (player_end - player_start) / audio_s);
  }
  std::printf("lame_paced_ms_per_audio_s=%.2f\n", paced_per_s);
  std::printf("rss_floor_mb=%.1f\n", load_only_rss_mb(runner_path.c_str()));
  std::printf("audio_s=%.1f\n", audio_s);
  std::printf("snapshot_writes=%d\n", writes);
  std::printf("overhead=%.3f\n", cpu_per_s / lame_per_s);
  std::printf("cpu_ms_per_audio_s=%.2f\n", cpu_per_s);
  std::printf("lame_only_ms_per_audio_s=%.2f\n", lame_per_s);
  std::printf("rss_mb=%.1f\n", rss);
  return 0;
}
