#include "support/core_fixture.hpp"

#include "secrets/secret_store.hpp"
#include "util/thread.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace kb_core_test {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::size_t count_threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) n += t == name ? 1 : 0;
  return n;
}

std::string own_thread_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

CoreTest::CoreTest() { write_state(quiet_state()); }

CoreTest::~CoreTest() {
  if (broadcaster_) broadcaster_->shutdown();
  broadcaster_.reset();
  // The run time's threads end on their own after a shutdown, dropping what
  // their tasks held (the last reference to the core among it): the test
  // ends once they have, so that nothing of it runs on into the next test or
  // past the end of the process.
  // The audio engine's input opener may be finishing an open it was given
  // up on: it ends by itself too.
  // Outputs stopped before the shutdown are joined by a thread of their own
  // ("sink-join"), which may still be at it; their last reference to the TLS
  // context must not go while the process exits.
  // A test that starts a core per case leaves a device listing running for
  // each; they take ALSA's global configuration lock in turn (see
  // `kCoreThreadsEnd`).
  EXPECT_TRUE(kb_test::eventually(
      [] {
        const auto names = thread_names();
        const bool outputs = std::any_of(names.begin(), names.end(),
                                         [](const std::string& n) { return n.rfind("sink-", 0) == 0; });
        return count_threads_named("kestrun-core") == 0 && count_threads_named("input-open") == 0 &&
               count_threads_named("audio-processin") == 0 && !outputs;
      },
      kCoreThreadsEnd))
      << [] {
           std::string left = "threads still running:";
           for (const auto& n : thread_names()) left += " " + n;
           return left;
         }();
  // Outputs stopped before the shutdown are joined on threads of their own,
  // which nobody waits for; the last of them may still hold the TLS
  // configuration. They end before the test does, so that none frees it
  // while the process's exit takes the TLS library down.
  EXPECT_TRUE(kb::util::wait_given_up(std::chrono::seconds(30))) << "a thread given up (an output's, the core's run time's) never ended";
}

kb::api::CoreOptions CoreTest::options() const {
  kb::api::CoreOptions o;
  o.backend_url = kBackend;
  o.data_dir = dir_.path();
  o.app_version = "1.4.0";
  o.os_label = "linux test";
  o.device_name = "test-device";
  o.dev_inputs = true;
  return o;
}

void CoreTest::write_state(const kb::persist::PersistedState& state) const {
  auto bytes = state.to_bytes();
  ASSERT_TRUE(bytes);
  kb_test::write_file(dir_ / "state.json", *bytes);
}

void CoreTest::store_secret(std::string_view key, std::string_view value) const {
  auto store = kb::secrets::SecretStore::open(dir_.path());
  ASSERT_TRUE(store.set(key, value));
}

Broadcaster& CoreTest::start() { return start(options()); }

Broadcaster& CoreTest::start(kb::api::CoreOptions opts) {
  auto started = Broadcaster::start(std::move(opts));
  EXPECT_TRUE(started) << (started ? std::string() : started.error().debug());
  if (!started) throw std::runtime_error("core did not start");
  broadcaster_.emplace(std::move(started).value());
  // The engine's first input open has come to an end, so that a shutdown
  // finds its opener idle and waits for it rather than leaving it behind.
  (void)kb_test::eventually(
      [&] {
        const auto input = core().engine.input_status().state;
        return input == kb::api::InputState::Ok || input == kb::api::InputState::Lost;
      },
      std::chrono::seconds(10));
  return *broadcaster_;
}

kb::persist::PersistedState quiet_state() {
  kb::persist::PersistedState s;
  s.input_device = std::string("kestrun:tone");
  return s;
}

std::string widest(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xf0\x9f\x98\x80";
  return out;
}

kb::backend::DeviceConfig largest_config(const kb::api::RadioRef& radio, std::string source_password) {
  namespace backend = kb::backend;
  const std::size_t id = backend::kIdentifierChars;
  const std::size_t name = backend::kNameChars;
  backend::DeviceConfig c;
  c.config_version = std::string(id, '\x01');
  c.radio = radio;
  c.source = {widest(id), std::move(source_password)};
  for (std::size_t i = 0; i < backend::kMaxStreams; ++i) {
    c.streams.push_back(backend::StreamWire{INT64_MIN, widest(name), widest(id), UINT32_MAX, widest(id), false});
  }
  for (std::size_t i = 0; i < backend::kMaxOutputs / backend::kMaxStreams; ++i) {
    c.targets.push_back(kb::api::TargetInfo{widest(name), widest(id), 65535, true});
  }
  c.audio = {48000, 2};
  c.min_app_version = widest(id);
  c.channel = kb::api::ChannelRef{widest(id), widest(name)};
  c.channels.assign(backend::kMaxChannels, *c.channel);
  return c;
}

}  // namespace kb_core_test
