// The program as a station runs it all day: the real application on a
// virtual display (Xvfb, openbox, a private session bus), on air with the
// development tone to icecast2 on loopback, its window first visible, then
// minimised. No GPU is involved: this is the software-rendered case most
// station PCs and virtual machines are in.
//
//   window [--seconds 30] [--app PATH] [--standby] [--env NAME=VALUE]...
//
// "--standby" leaves the station off air (its window still visible, then
// minimised); "--env" adds a variable to the program's environment (to
// compare WebKit settings, say).
//
// After the program is on air and its window shows (plus a few seconds for
// the page to settle), it samples every second, for `--seconds` with the
// window visible and as long again minimised, the CPU time and resident size
// of every process of the program (the application and all its descendants:
// WebKit's web and network processes). The figures, per phase:
//   PHASE.cpu_pct.NAME=   CPU time of one process in percent of one core
//   PHASE.rss_mb.NAME=    its resident size at the end of the phase
//   PHASE.cpu_pct.total=  all of them together
//   PHASE.rss_mb.total=
// PHASE is "visible" or "minimised"; NAME is the process's name (a second
// process of the same name gets "#2"). Each second's total goes to stderr.
// On air, it fails, saying why, unless icecast2 lists the mount.

#include "persist/state.hpp"
#include "secrets/secret_store.hpp"

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/icecast_server.hpp"
#include "support/test_support.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kb = kestrun_broadcaster_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "window benchmark failed: %s\n", why.c_str());
  return 1;
}

struct ProcStat {
  pid_t ppid = 0;
  double cpu_ms = 0;
  double rss_mb = 0;
  std::string name;
};

// One process's parent, name, CPU time (user plus system) and resident size.
bool read_proc(pid_t pid, ProcStat& out) {
  std::string text;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;  // the process ended while it was read
  }
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0, rss_pages = 0;
  // After the name: state is field 3, ppid 4, utime 14, stime 15, rss 24.
  for (int i = 3; i <= 24 && fields >> f; ++i) {
    if (i == 4) out.ppid = static_cast<pid_t>(std::stol(f));
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
    if (i == 24) rss_pages = std::stoull(f);
  }
  out.cpu_ms = 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  out.rss_mb = static_cast<double>(rss_pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  return true;
}

// The program's processes now: `root` and everything descending from it, by pid.
std::map<pid_t, ProcStat> program_processes(pid_t root) {
  std::map<pid_t, ProcStat> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat s;
    if (read_proc(static_cast<pid_t>(std::stol(name)), s)) all[static_cast<pid_t>(std::stol(name))] = s;
  }
  std::map<pid_t, ProcStat> ours;
  std::set<pid_t> wanted = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, s] : all) {
      if (wanted.count(pid) == 0 && wanted.count(s.ppid) != 0) {
        wanted.insert(pid);
        grew = true;
      }
    }
  }
  for (pid_t pid : wanted) {
    if (auto it = all.find(pid); it != all.end()) ours[pid] = it->second;
  }
  return ours;
}

bool mount_listed(std::uint16_t port, const std::string& mount) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  auto reply = client.Get("/status-json.xsl");
  if (!reply || reply->status != 200) return false;
  return reply->body.find(mount + "\"") != std::string::npos;
}

// Samples the program for `seconds` and prints the phase's figures.
void measure(const std::string& phase, pid_t root, double seconds) {
  std::map<pid_t, ProcStat> first = program_processes(root);
  const auto began = Clock::now();
  std::map<pid_t, ProcStat> prev = first;
  std::map<pid_t, ProcStat> last = first;
  for (int tick = 1; tick <= static_cast<int>(seconds); ++tick) {
    std::this_thread::sleep_until(began + std::chrono::seconds(tick));
    last = program_processes(root);
    double total = 0;
    for (const auto& [pid, s] : last) {
      auto before = prev.find(pid);
      total += s.cpu_ms - (before == prev.end() ? 0.0 : before->second.cpu_ms);
    }
    std::fprintf(stderr, "%s t=%d cpu_pct.total=%.1f\n", phase.c_str(), tick, total / 10.0);
    prev = last;
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  std::map<std::string, int> seen;
  double cpu_total = 0, rss_total = 0;
  for (const auto& [pid, s] : last) {
    auto before = first.find(pid);
    const double cpu = s.cpu_ms - (before == first.end() ? 0.0 : before->second.cpu_ms);
    std::string name = s.name;
    if (const int n = ++seen[name]; n > 1) name += "#" + std::to_string(n);
    std::printf("%s.cpu_pct.%s=%.1f\n", phase.c_str(), name.c_str(), 100.0 * cpu / elapsed_ms);
    std::printf("%s.rss_mb.%s=%.1f\n", phase.c_str(), name.c_str(), s.rss_mb);
    cpu_total += cpu;
    rss_total += s.rss_mb;
  }
  std::printf("%s.cpu_pct.total=%.1f\n", phase.c_str(), 100.0 * cpu_total / elapsed_ms);
  std::printf("%s.rss_mb.total=%.1f\n", phase.c_str(), rss_total);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  std::string app = KB_APP;
  bool on_air = true;
  std::map<std::string, std::optional<std::string>> extra_env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--app" && i + 1 < argc) {
      app = argv[++i];
    } else if (arg == "--standby") {
      on_air = false;
    } else if (arg == "--env" && i + 1 < argc && std::string(argv[i + 1]).find('=') != std::string::npos) {
      const std::string pair = argv[++i];
      extra_env[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    } else {
      std::fprintf(stderr, "usage: window [--seconds S] [--app PATH] [--standby] [--env NAME=VALUE]...\n");
      return 2;
    }
  }
  if (seconds < 2) return fail("--seconds must be at least 2");

  try {
    kb_test::IcecastServer server;
    kb_test::DisplaySession desktop;
    const fs::path data = desktop.data_home() / "com.kestrun.broadcaster";
    fs::create_directories(data);

    kb::persist::PersistedState state;
    state.mode = kb::api::Mode::Standalone;
    state.standalone.on_air = on_air;
    state.input_device = std::string("kestrun:tone");
    state.loudness.enabled = true;
    kb::api::ServerProfile p;
    p.id = "bench";
    p.name = "bench";
    p.kind = kb::api::ServerKind::Icecast;
    p.host = "127.0.0.1";
    p.port = server.plain_port();
    p.mount = "/bench";
    p.bitrate = 128;
    state.profiles = {p};
    auto bytes = state.to_bytes();
    if (!bytes) return fail("cannot encode the state");
    kb_test::write_file(data / "state.json", *bytes);
    {
      kb_test::EnvOverride file_mode("KESTRUN_BROADCASTER_SECRETS", "file");
      auto store = kb::secrets::SecretStore::open(data);
      if (!store.set(std::string(kb::secrets::kProfilePasswordPrefix) + p.id, server.options().source_password)) {
        return fail("cannot write secrets.json");
      }
    }

    std::map<std::string, std::optional<std::string>> vars = {
        {"KESTRUN_BACKEND_URL", "http://127.0.0.1:9"},
        {"KESTRUN_BROADCASTER_SECRETS", "file"},
        {"KESTRUN_BROADCASTER_NO_INHIBIT", "1"},
        {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"},
        // No sound server: the tone is the input.
        {"PULSE_SERVER", (desktop.dir() / "no-pulse").string()}};
    for (const auto& [k, v] : extra_env) vars[k] = v;
    kb_test::ChildProcess::Options o;
    o.env = desktop.env(vars);
    o.output = desktop.dir() / "app.out";
    kb_test::ChildProcess program({app}, std::move(o));

    auto shown = desktop.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kestrun Broadcaster$"}, 60s);
    std::istringstream ids(shown.output);
    std::string window;
    ids >> window;
    if (shown.status != 0 || window.empty()) {
      return fail("the window did not show (xdotool: " + std::to_string(shown.status) + " " + shown.output +
                  "); program output:\n" + kb_test::read_file(desktop.dir() / "app.out"));
    }
    const auto due = Clock::now() + 30s;
    while (on_air && !mount_listed(server.plain_port(), "/bench")) {
      if (Clock::now() > due) {
        return fail("icecast2 does not list /bench; program output:\n" +
                    kb_test::read_file(desktop.dir() / "app.out") + "\nserver log:\n" + server.error_log());
      }
      std::this_thread::sleep_for(200ms);
    }
    // The page's first load, fonts and the first snapshots.
    std::this_thread::sleep_for(5s);

    measure("visible", program.pid(), seconds);
    if (desktop.run({"xdotool", "windowminimize", "--sync", window}).status != 0) return fail("cannot minimise the window");
    std::this_thread::sleep_for(1s);
    measure("minimised", program.pid(), seconds);
    if (on_air && !mount_listed(server.plain_port(), "/bench")) {
      return fail("the program went off air during the measurement; program output:\n" +
                  kb_test::read_file(desktop.dir() / "app.out") + "\nserver log:\n" + server.error_log());
    }
    program.stop();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
