// core-runner [--data-dir DIR] [--seconds S]
//
// Runs the core without the window: builds the start options as the
// application does (the environment applies), starts the core, logs to
// standard error and shuts down on SIGINT, SIGTERM or after S seconds, then
// exits 0. A failed start prints the error and exits 1; bad arguments exit 2.

#include "api/options.hpp"
#include "core/broadcaster.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "util/thread.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <pthread.h>

namespace kb = kestrun_broadcaster_core;

namespace {

int usage() {
  std::fprintf(stderr, "usage: core-runner [--data-dir DIR] [--seconds S]\n");
  return 2;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), or until `seconds` passed.
void wait_for_stop(const sigset_t& stop, std::optional<double> seconds) {
  if (!seconds) {
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double end = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 + *seconds;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double left = end - (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
    if (left <= 0) return;
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(left);
    limit.tv_nsec = static_cast<long>((left - static_cast<double>(limit.tv_sec)) * 1e9);
    if (sigtimedwait(&stop, nullptr, &limit) > 0) return;
  }
}

// Whether a thread of the core's run time, or the audio engine's input
// opener finishing an open it was given up on, is still there.
bool core_threads_left() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && (name == "kestrun-core" || name == "input-open")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir;
  std::optional<double> seconds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || *seconds < 0) return usage();
    } else {
      return usage();
    }
  }

  // Before any thread starts, so that every thread inherits the mask and the
  // signals wait here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kb::log::set_stdout_enabled(false);
  kb::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());

  kb::api::CoreOptions options;
  options.backend_url = KB_DEFAULT_BACKEND_URL;
  options.data_dir = data_dir ? std::filesystem::path(*data_dir) : kb::platform::default_data_dir();
  options.app_version = KB_APP_VERSION;
  options.os_label = kb::platform::os_label();
  options.device_name = kb::platform::device_name();
  options = kb::api::resolve_options(std::move(options));

  auto started = kb::core::Broadcaster::start(std::move(options));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().display().c_str());
    return 1;
  }
  std::optional<kb::core::Broadcaster> running(std::move(started).value());
  wait_for_stop(stop, seconds);
  running->shutdown();
  // The core's run time winds down on its own threads; let them finish
  // before the process's exit handlers tear down the libraries they use.
  // The wait ends as soon as they are gone; the limit is only a give-up on a
  // thread that hangs, and is long because on a busy machine (or under a
  // sanitizer) they can take seconds, and exiting under them would tear
  // down what they still read.
  running.reset();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (core_threads_left() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling pace
  }
  // So do the output threads a stop left to be joined in the background:
  // the last of them may still hold the TLS configuration.
  kb::util::wait_given_up(std::chrono::seconds(5));
  return 0;
}
