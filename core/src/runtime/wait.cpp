// The blocking waiter of plain threads and the random first pick of a
// multi-source wait. See wait.hpp for the thread rules.

#include "runtime/wait.hpp"

#include "util/rng.hpp"

namespace kestrun_broadcaster_core::runtime {

void BlockingWaiter::wake() noexcept {
  // Notified under the lock: the waiting thread may destroy the waiter as soon
  // as it sees the flag.
  std::lock_guard guard(mutex_);
  woken_ = true;
  cv_.notify_one();
}

void BlockingWaiter::reset() {
  std::lock_guard guard(mutex_);
  woken_ = false;
}

void BlockingWaiter::wait_until(std::optional<Clock::time_point> due) {
  std::unique_lock guard(mutex_);
  if (due) cv_.wait_until(guard, *due, [&] { return woken_; });
  else cv_.wait(guard, [&] { return woken_; });
}

namespace detail {

std::size_t random_below(std::size_t n) {
  thread_local util::Rng rng;
  return static_cast<std::size_t>(rng.next_u64() % n);
}

}  // namespace detail
}  // namespace kestrun_broadcaster_core::runtime
