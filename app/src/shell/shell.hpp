#pragma once
// The application's shared record, registered with the application handle
// by the set-up and looked up by type from every command, window callback and
// background task. Never replaced while the process runs.
//
// `core` holds the core's start outcome: written once by the thread that
// starts the core, read by everybody else without waiting. Until it is
// written the core is still starting.

#include "api/options.hpp"
#include "core/broadcaster.hpp"
#include "shell/labels.hpp"
#include "updater/handle.hpp"
#include "util/result.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kestrun_broadcaster_app::shell {

// The core, or the text every command that needs it is rejected with.
using CoreOutcome = std::variant<std::unique_ptr<kestrun_broadcaster_core::core::BroadcasterApi>, std::string>;

// A cell written at most once. The writer publishes the whole value with a
// release store; a reader that acquires it sees the value complete, one that
// comes first sees nothing. Reading never blocks and takes no lock.
class CoreSlot {
public:
  CoreSlot() = default;
  CoreSlot(const CoreSlot&) = delete;
  CoreSlot& operator=(const CoreSlot&) = delete;

  // Stores the outcome unless one is stored (or being stored) already, in
  // which case `outcome` is dropped and the answer is false.
  bool store(CoreOutcome outcome);
  // The stored outcome, or null while none is.
  const CoreOutcome* get() const;

private:
  enum : int { kEmpty, kWriting, kReady };
  std::atomic<int> state_{kEmpty};
  CoreOutcome value_;
};

struct Shell {
  explicit Shell(kestrun_broadcaster_core::api::CoreOptions core_options, std::filesystem::path log_directory = {})
      : options(std::move(core_options)), log_dir(std::move(log_directory)) {}

  // The start options, completed by the set-up; fixed from then on.
  const kestrun_broadcaster_core::api::CoreOptions options;
  // The application's log directory.
  const std::filesystem::path log_dir;
  CoreSlot core;

  // Set once the application is leaving (or restarting): the window's close
  // and the loop's exit go through, and a core that finishes starting is
  // shut down at once.
  std::atomic<bool> quitting{false};
  // Shown and not minimised: only then do snapshots and levels go to the page.
  std::atomic<bool> window_visible{false};
  std::atomic<bool> tray_host_available{false};
  std::atomic<bool> installing_update{false};

  // At most one newer release found by "check_update", taken out by
  // "install_update". The lock is never held across a wait.
  void put_pending_update(std::optional<updater::UpdateHandle> handle);
  std::optional<updater::UpdateHandle> take_pending_update();

  // The window texts of the tray and the native dialogs. Readers take a copy
  // and work on it; the lock is never held while calling into the window.
  ShellLabels labels() const;
  void replace_labels(ShellLabels labels);

  // A handle of its own on the core, or the error text: while the core is
  // still starting {"code":"core_unavailable","detail":"the audio core is
  // still starting"}, after a failed start the stored text, every time.
  kestrun_broadcaster_core::util::Result<std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi>, std::string>
  broadcaster() const;

private:
  mutable std::mutex labels_mutex_;
  ShellLabels labels_;

  std::mutex pending_update_mutex_;
  std::optional<updater::UpdateHandle> pending_update_;
};

}  // namespace kestrun_broadcaster_app::shell
