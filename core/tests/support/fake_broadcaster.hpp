#pragma once
// A core behind the `BroadcasterApi` interface, for the tests of whatever
// holds one (the window's commands, the shell, the cloud link). Each
// operation answers what the test scripted for it (success by default), and
// every call is recorded with its arguments and the thread it came from.
//
// Asynchronous operations run as tasks on the fake's own run time (one worker
// named "fake-core"), as the real core's do; `hold` keeps them there until
// `release`, so a test can look at what else runs meanwhile. Snapshots and
// levels travel through the kit's single-value channels, as the core
// publishes them. Clones share the script, the record and the channels, and
// have receivers of their own.

#include "api/error.hpp"
#include "api/profile.hpp"
#include "api/snapshot.hpp"
#include "api/status.hpp"
#include "core/broadcaster.hpp"
#include "runtime/watch.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kb_test {

class FakeBroadcaster final : public kestrun_broadcaster_core::core::BroadcasterApi {
public:
  using CoreError = kestrun_broadcaster_core::api::CoreError;
  template <typename T>
  using CoreCall = kestrun_broadcaster_core::core::CoreCall<T>;
  template <typename T>
  using CoreResult = kestrun_broadcaster_core::core::CoreResult<T>;

  // One call as the fake saw it. Text arguments as given, an absent optional
  // as "<none>", numbers in their shortest form, records as compact JSON.
  struct Call {
    std::string op;
    std::vector<std::string> args;
    std::thread::id thread;
    std::string thread_name;
  };

  FakeBroadcaster();
  ~FakeBroadcaster() override;
  FakeBroadcaster(const FakeBroadcaster&);
  FakeBroadcaster& operator=(const FakeBroadcaster&) = delete;

  // ---- script (shared with every clone) ----
  // Later calls of `op` (the operation's name, "go_on_air") fail with `error`.
  void fail(std::string_view op, CoreError error);
  // Later calls of `op` throw `text`: the task fails, or a blocking caller's
  // job does.
  void fail_hard(std::string_view op, std::string text);
  // Later calls of `op` succeed again.
  void succeed(std::string_view op);
  void set_login_outcome(kestrun_broadcaster_core::api::LoginOutcome outcome);
  // What the two device listings give (separately, so a test sees which ran).
  void set_devices(std::vector<kestrun_broadcaster_core::api::InputDeviceInfo> cached,
                   std::vector<kestrun_broadcaster_core::api::InputDeviceInfo> fresh);
  void set_profiles(std::vector<kestrun_broadcaster_core::api::ServerProfile> profiles);
  // What "save_profile" answers; by default the profile it was given.
  void set_saved_profile(kestrun_broadcaster_core::api::ServerProfile profile);
  void set_connection_test(kestrun_broadcaster_core::api::ConnectionTest test);
  // What `snapshot()` builds (not published).
  void set_snapshot(kestrun_broadcaster_core::api::Snapshot snapshot);

  // Holds every later call of `op` (asynchronous operations in their task,
  // the others on the caller's thread) until `release(op)`.
  void hold(std::string_view op);
  void release(std::string_view op);

  // ---- channels ----
  void publish_snapshot(kestrun_broadcaster_core::api::Snapshot snapshot);
  void publish_levels(kestrun_broadcaster_core::api::Levels levels);

  // ---- record ----
  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view op) const;
  // Waits until `op` has been called `count` times; false after `limit`.
  bool wait_for_calls(std::string_view op, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Calls of `op` that have finished (answered or thrown).
  std::size_t finished(std::string_view op) const;
  void clear_calls();
  // How many handles (this one and its clones) are alive.
  long handles() const;

  // ---- BroadcasterApi ----
  void shutdown() override;
  kestrun_broadcaster_core::api::Snapshot snapshot() override;
  kestrun_broadcaster_core::api::Role role() override;
  kestrun_broadcaster_core::runtime::WatchReceiver<kestrun_broadcaster_core::api::Snapshot>& snapshots() override {
    return snapshots_;
  }
  kestrun_broadcaster_core::runtime::WatchReceiver<kestrun_broadcaster_core::api::Levels>& levels() override {
    return levels_;
  }
  std::unique_ptr<BroadcasterApi> clone() const override;

  CoreCall<kestrun_broadcaster_core::api::LoginOutcome> login(std::string username, std::string password,
                                                              std::optional<std::string> radio) const override;
  CoreCall<void> logout() const override;
  CoreCall<void> go_on_air() const override;
  void local_stop() const override;
  CoreCall<void> set_gain_db(float gain_db) const override;
  CoreCall<void> set_input_device(std::optional<std::string> device) const override;
  CoreCall<void> set_channel(std::string slug) const override;
  std::vector<kestrun_broadcaster_core::api::InputDeviceInfo> list_input_devices() const override;
  std::vector<kestrun_broadcaster_core::api::InputDeviceInfo> refresh_input_devices() const override;
  CoreResult<void> set_loudness(bool enabled, float target_lufs) const override;
  void set_manual_title(std::optional<std::string> title) const override;
  void set_nowplaying_file(std::optional<std::string> path) const override;
  CoreResult<void> set_mode(kestrun_broadcaster_core::api::Mode mode) const override;
  std::vector<kestrun_broadcaster_core::api::ServerProfile> list_profiles() const override;
  CoreResult<kestrun_broadcaster_core::api::ServerProfile> save_profile(
      kestrun_broadcaster_core::api::ServerProfile profile, std::optional<std::string> password) const override;
  CoreResult<void> delete_profile(const std::string& id) const override;
  CoreCall<kestrun_broadcaster_core::api::ConnectionTest> test_connection(
      kestrun_broadcaster_core::api::ServerProfile profile, std::optional<std::string> password) const override;
  // The snapshot's `busy` (set with `set_snapshot`).
  bool busy() const override;
  // Refused with on_air while busy and maintenance while a hold lives, unless
  // scripted otherwise; the hold's release is recorded as
  // "release_maintenance".
  CoreResult<kestrun_broadcaster_core::core::MaintenanceHold> reserve_maintenance() const override;

  struct State;

private:
  std::shared_ptr<State> s_;
  kestrun_broadcaster_core::runtime::WatchReceiver<kestrun_broadcaster_core::api::Snapshot> snapshots_;
  kestrun_broadcaster_core::runtime::WatchReceiver<kestrun_broadcaster_core::api::Levels> levels_;
};

}  // namespace kb_test
