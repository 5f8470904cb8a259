// The blocking waiter of plain threads and the random first pick of a
// multi-source wait. See wait.hpp for the thread rules.

#include "runtime/wait.hpp"

#include "util/rng.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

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

// The kernel sees the atomic as the plain 32-bit word it is.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

bool WakeWord::sleep(std::uint32_t seen, std::optional<Clock::time_point> due) noexcept {
  timespec limit{};
  timespec* timeout = nullptr;
  if (due) {
    // The steady clock is the monotonic clock, which a relative futex timeout
    // is measured against.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - Clock::now()).count();
    if (left <= 0) return false;
    limit.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(left % 1'000'000'000);
    timeout = &limit;
  }
  const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAIT_PRIVATE, seen, timeout,
                         nullptr, 0);
  // Woken, the count already moved (EAGAIN) or a signal (EINTR): the caller
  // checks its source again either way.
  return !(r == -1 && errno == ETIMEDOUT);
}

void WakeWord::wake_sleepers(int how_many) noexcept {
  const int saved = errno;  // the waking thread's own errno stays as it was
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, how_many < 0 ? INT_MAX : how_many,
          nullptr, nullptr, 0);
  errno = saved;
}

namespace detail {

std::size_t random_below(std::size_t n) {
  thread_local util::Rng rng;
  return static_cast<std::size_t>(rng.next_u64() % n);
}

}  // namespace detail
}  // namespace kestrun_broadcaster_core::runtime
