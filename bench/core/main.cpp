// The whole core as the application runs it, stand-alone and on air: the
// development tone resampled to 44.1 kHz, the leveller, one 128 kbit/s
// encoder and three outputs (Icecast over TCP, Icecast over TLS, SHOUTcast
// v1) to icecast2 on loopback, started by core-runner from a seeded data
// directory (the core resumes on air by itself).
//
//   core [--seconds 60]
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

#include "encoder/lame.hpp"
#include "persist/state.hpp"
#include "secrets/secret_store.hpp"

#include "support/child_process.hpp"
#include "support/icecast_server.hpp"
#include "support/test_support.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numbers>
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

// User plus system time of a process, in milliseconds.
double cpu_ms_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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

// LAME alone on `seconds` of a 440 Hz tone at -12 dBFS, 10 ms at a time, in
// CPU milliseconds of this thread.
double lame_only_ms(double seconds) {
  auto encoder = kb::encoder::lame::Mp3Encoder::create(kBitrate, kRate);
  if (!encoder) return -1;
  const std::size_t block = kRate / 100;
  std::vector<float> samples(2 * block);
  std::vector<kb::encoder::mp3frame::Frame> frames;
  const auto total = static_cast<std::size_t>(seconds * kRate);
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (std::size_t done = 0; done < total; done += block) {
    for (std::size_t i = 0; i < block; ++i) {
      const double t = static_cast<double>(done + i) / kRate;
      samples[2 * i] = samples[2 * i + 1] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    frames.clear();
    (void)encoder->encode(samples.data(), block, frames);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: core [--seconds S]\n");
      return 2;
    }
  }
  if (seconds <= kWarmUp + 1) return fail("--seconds must be more than " + std::to_string(kWarmUp + 1));

  kb_test::IcecastServer server;
  kb_test::TempDir data;
  kb_test::TempDir logs;

  kb::persist::PersistedState state;
  state.mode = kb::api::Mode::Standalone;
  state.standalone.on_air = true;
  state.input_device = std::string("kestrun:tone");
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
  kb_test::ChildProcess runner({KB_CORE_RUNNER, "--data-dir", data.path().string()},
                               {env, logs / "runner.log", false, std::nullopt});
  const auto at = [&](double s) { return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };

  std::this_thread::sleep_until(at(kWarmUp));
  const double cpu_start = cpu_ms_of(runner.pid());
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
  const double audio_s = std::chrono::duration<double>(Clock::now() - measure_start).count();
  const double rss = peak_rss_mb(runner.pid());
  const auto mounts = listed_mounts(server.plain_port());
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
  const double lame_per_s = lame_only_ms(audio_s) / audio_s;
  std::printf("audio_s=%.1f\n", audio_s);
  std::printf("snapshot_writes=%d\n", writes);
  std::printf("overhead=%.3f\n", cpu_per_s / lame_per_s);
  std::printf("cpu_ms_per_audio_s=%.2f\n", cpu_per_s);
  std::printf("lame_only_ms_per_audio_s=%.2f\n", lame_per_s);
  std::printf("rss_mb=%.1f\n", rss);
  return 0;
}
