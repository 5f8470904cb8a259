// The input devices (core/devices.hpp): the devices loop that keeps the
// heartbeat's names fresh, and the window's listing.

#include "core/devices.hpp"

#include "audio/capture.hpp"
#include "core/core.hpp"
#include "core/devices_testing.hpp"
#include "runtime/async.hpp"
#include "runtime/wait.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace kestrun_broadcaster_core::core {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPass{1000};
constexpr milliseconds kFresh{30000};

// Atomics, because a test scope may store new values while a devices loop on another thread is
// reading them.
std::atomic<std::int64_t> pass_ms{kPass.count()};
std::atomic<std::int64_t> fresh_ms{kFresh.count()};

milliseconds pass() { return milliseconds(pass_ms.load()); }
milliseconds fresh() { return milliseconds(fresh_ms.load()); }

// Whole seconds in the product; the scaled unit under test.
bool older_than(Clock::time_point at, milliseconds limit) {
  const auto elapsed = Clock::now() - at;
  if (limit.count() % 1000 == 0) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >=
           std::chrono::duration_cast<std::chrono::seconds>(limit);
  }
  // The limit itself already counts as old: at 30000 ms a listing aged 29.9 s is fresh and one
  // aged exactly 30 s is not.
  return elapsed >= limit;
}

std::vector<std::string> names_of(const std::vector<api::InputDeviceInfo>& devices) {
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const auto& d : devices) names.push_back(d.name);
  return names;
}

// Compares position by position, so the same names in another order count as different; a mismatch
// costs only a new enumeration.
bool same_names(const std::vector<api::InputDeviceInfo>& devices, const std::vector<std::string>& names) {
  if (devices.size() != names.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (devices[i].name != names[i]) return false;
  }
  return true;
}

runtime::Task<std::vector<std::string>> list_names(const Core& core) {
  // Copied out first, so that the blocking job holds no reference to the core.
  const bool dev_inputs = core.options.dev_inputs;
  return core.handle.spawn_blocking([dev_inputs] { return names_of(audio::capture::enumerate(dev_inputs, false)); });
}

}  // namespace

ScopedDeviceTimingsForTesting::ScopedDeviceTimingsForTesting(milliseconds pass_every, milliseconds fresh_for) {
  pass_ms.store(pass_every.count());
  fresh_ms.store(fresh_for.count());
}

ScopedDeviceTimingsForTesting::~ScopedDeviceTimingsForTesting() {
  pass_ms.store(kPass.count());
  fresh_ms.store(kFresh.count());
}

asio::awaitable<void> devices_loop(std::shared_ptr<Core> core) {
  std::optional<std::uint64_t> listed_changes;
  std::optional<Clock::time_point> listed_at;
  for (;;) {
    if (core->shutting_down.load()) co_return;
    const std::uint64_t changes = core->signals->input_changes.load();
    if (!listed_at || listed_changes != changes || older_than(*listed_at, fresh())) {
      // Count and time are noted before the job starts: an input change during the listing then
      // differs from the noted count and brings another listing on the next pass.
      listed_changes = changes;
      listed_at = Clock::now();
      auto job = list_names(*core);
      auto listed = co_await job.async_join();
      // A failed job keeps the names the heartbeat had; the next pass retries.
      if (listed) {
        // Locked only after the await has finished, so the state lock is never held while the
        // coroutine is suspended.
        auto st = core->state.lock();
        st->device_names = std::move(listed).value();
      }
    }
    runtime::Signalled stop(core->shutdown_signal);
    co_await runtime::async_wait_one_until(stop, Clock::now() + pass());
  }
}

std::vector<api::InputDeviceInfo> list_input_devices(Core& core, bool refresh) {
  if (!refresh) {
    auto st = core.state.lock();
    // Age alone is not enough: a device plugged in ten seconds after the listing shows up in the
    // loop's names, and the mismatch forces a new enumeration.
    if (st->input_devices_at && !older_than(*st->input_devices_at, fresh()) &&
        same_names(st->input_devices, st->device_names)) {
      return st->input_devices;
    }
  }
  // The lock of the cache check has ended with its scope, so the enumeration runs without it.
  std::vector<api::InputDeviceInfo> devices = audio::capture::enumerate(core.options.dev_inputs, true);
  auto st = core.state.lock();
  // The heartbeat's names are replaced together with the cache, so the two agree until the devices
  // loop finds something else.
  st->device_names = names_of(devices);
  st->input_devices = devices;
  st->input_devices_at = Clock::now();
  return devices;
}

}  // namespace kestrun_broadcaster_core::core
