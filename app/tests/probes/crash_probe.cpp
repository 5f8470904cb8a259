// A small program with crash reports on, for the crash tests: it fails the
// way its first argument says, on a worker thread, after another thread has
// named the radio.
//
//   crash_probe segv|abort|throw   dies on a worker thread
//   crash_probe caught             a worker's exception is caught; lives on
//   crash_probe post               posts what earlier runs spooled, then ends

#include "telemetry/telemetry.hpp"

#include "util/thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

// Just past null, as a null record's field would be: a sanitizer build faults
// there as a plain one does, instead of stopping at its own null check.
int* volatile g_nowhere = reinterpret_cast<int*>(16);
volatile bool g_fail = true;
volatile int g_after = 0;

// Named in the reports' frames: kept out of line and exported.
__attribute__((noinline)) void kb_probe_null_write() { *g_nowhere = 1; }
// Code after the call keeps its return address inside this function.
__attribute__((noinline)) void kb_probe_abort() {
  if (g_fail) std::abort();
  g_after = 1;
}
__attribute__((noinline)) void kb_probe_throw() { throw std::runtime_error("probe gave up"); }
__attribute__((noinline)) void kb_probe_uncaught() noexcept { kb_probe_throw(); }

int main(int argc, char** argv) {
  namespace telemetry = kestrun_broadcaster_app::telemetry;
  namespace util = kestrun_broadcaster_core::util;
  const std::string mode = argc > 1 ? argv[1] : "";
  auto guard = telemetry::init("0.4.0", "probe-sha");
  std::thread([] { telemetry::set_radio(std::string("radio-x")); }).join();

  if (mode == "segv" || mode == "abort") {
    auto worker = util::spawn("probe-worker", [mode] {
      if (mode == "segv") kb_probe_null_write();
      kb_probe_abort();
    });
    if (worker) worker.value().join();
    return 3;
  }
  if (mode == "throw") {
    std::thread worker([] {
      pthread_setname_np(pthread_self(), "probe-worker");
      kb_probe_uncaught();
    });
    worker.join();
    return 3;
  }
  if (mode == "caught") {
    auto worker = util::spawn("probe-worker", [] { kb_probe_throw(); });
    if (worker) worker.value().join();
    std::puts("alive");
    std::fflush(stdout);
  }
  // Dropping the guard lets the sender finish what it posts.
  return 0;
}
