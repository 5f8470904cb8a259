// The shared record's cells. The core slot is written once with a release
// store and read without a lock, so the many readers of the core never wait
// on the thread that starts it.

#include "shell/shell.hpp"

#include "app/errors.hpp"

#include "util/lock.hpp"

#include <utility>

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

bool CoreSlot::store(CoreOutcome outcome) {
  int expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return false;
  value_ = std::move(outcome);
  state_.store(kReady, std::memory_order_release);
  return true;
}

const CoreOutcome* CoreSlot::get() const {
  if (state_.load(std::memory_order_acquire) != kReady) return nullptr;
  return &value_;
}

kb::util::Result<std::shared_ptr<kb::core::BroadcasterApi>, std::string> Shell::broadcaster() const {
  const CoreOutcome* outcome = core.get();
  if (!outcome) return kb::util::err(shell_error_json("core_unavailable", "the audio core is still starting"));
  if (const auto* text = std::get_if<std::string>(outcome)) return kb::util::err(std::string(*text));
  return std::shared_ptr<kb::core::BroadcasterApi>(std::get<0>(*outcome)->clone());
}

ShellLabels Shell::labels() const {
  auto guard = kb::util::lock(labels_mutex_);
  return labels_;
}

void Shell::replace_labels(ShellLabels labels) {
  auto guard = kb::util::lock(labels_mutex_);
  labels_ = std::move(labels);
}

void Shell::put_pending_update(std::optional<updater::UpdateHandle> handle) {
  std::lock_guard guard(pending_update_mutex_);
  pending_update_ = std::move(handle);
}

std::optional<updater::UpdateHandle> Shell::take_pending_update() {
  std::lock_guard guard(pending_update_mutex_);
  return std::exchange(pending_update_, std::nullopt);
}

}  // namespace kestrun_broadcaster_app::shell
