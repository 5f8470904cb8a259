#pragma once
// What the core's tests share: a data directory of their own, start options
// pointing at a backend on this machine that is never called, secrets kept in
// the file alone and no sleep inhibitor, and a look at the process's threads.

#include "api/options.hpp"
#include "core/broadcaster.hpp"
#include "core/core.hpp"
#include "persist/state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kb_core_test {

namespace kb = kestrun_broadcaster_core;
using kb::api::CoreError;
using kb::core::Broadcaster;
using kb::core::Core;

inline constexpr const char* kBackend = "https://127.0.0.1:9";

// How long a test waits for the core's threads to end after its shutdown; a
// give-up only. The workers end at once. A pool thread busy at the shutdown
// ends with its job, which the job's own time-outs bound: a keychain call
// 3 s, a title push 5 s, a connection test 5 s to connect and 10 s to read,
// a sound-server call 3 s. A device listing through ALSA has none, and the
// devices loop starts one with the core, so a short test's shutdown usually
// finds it under way: under ThreadSanitizer each of the library's dlopen and
// dlclose calls rescans every loaded library, and on a loaded machine
// listings took over 20 s.
inline constexpr std::chrono::minutes kCoreThreadsEnd{3};

// The names of the process's threads now (from /proc/self/task).
std::vector<std::string> thread_names();
std::size_t count_threads_named(const std::string& name);
// This thread's name.
std::string own_thread_name();

// Each test starts with a state whose input is the development tone (see
// `quiet_state`), which a test may write over.
class CoreTest : public ::testing::Test {
protected:
  CoreTest();
  ~CoreTest() override;

  kb::api::CoreOptions options() const;
  // Writes "state.json" before the start.
  void write_state(const kb::persist::PersistedState& state) const;
  // Stores a secret where the core will find it (the secrets file).
  void store_secret(std::string_view key, std::string_view value) const;
  // Starts with `options()` (or the given ones) and keeps the handle; fails the test on error.
  Broadcaster& start();
  Broadcaster& start(kb::api::CoreOptions opts);
  Core& core() { return *broadcaster_->core(); }

  kb_test::TempDir dir_;
  kb_test::EnvOverride secrets_mode_{"KESTRUN_BROADCASTER_SECRETS", "file"};
  kb_test::EnvOverride no_inhibit_{"KESTRUN_BROADCASTER_NO_INHIBIT", "1"};
  std::optional<Broadcaster> broadcaster_;
};

// A persisted state whose input is the development tone, so the audio input
// settles at once and stays put (with `dev_inputs` on).
kb::persist::PersistedState quiet_state();

// `n` characters that each take four bytes, in a reply and in the file.
std::string widest(std::size_t n);

// A configuration with every list and text as long as the limits keep: the
// outputs allow 16 streams to 4 servers (streams are the larger), identifiers
// at 256 characters, names at 200, 256 channels, and a version made of
// control characters (six bytes each in the file).
kb::backend::DeviceConfig largest_config(const kb::api::RadioRef& radio, std::string source_password);

}  // namespace kb_core_test
