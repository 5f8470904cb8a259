// The run-time check of the lock order (util/lock_order.hpp): each thread's
// held locks, and an abort on a lock taken out of order.

#include "util/lock_order.hpp"

#if KB_LOCK_ORDER_CHECKED

#include <cstdio>
#include <cstdlib>

namespace kestrun_broadcaster_core::util::detail {
namespace {

// The locks the thread holds, in the order it took them. The core never
// holds more than a handful at once.
constexpr int kMaxHeld = 16;
thread_local const LockRank* t_held[kMaxHeld];
thread_local int t_count = 0;

[[noreturn]] void out_of_order(const LockRank& wanted, const LockRank& held, const char* why) noexcept {
  std::fprintf(stderr, "lock order: taking \"%s\" while holding \"%s\" (%s)\n", wanted.name, held.name, why);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void lock_order_acquire(const LockRank& r) noexcept {
  for (int i = 0; i < t_count; ++i) {
    const LockRank& h = *t_held[i];
    if (h.innermost) out_of_order(r, h, "it must be taken alone or innermost");
    if (h.rank >= r.rank) out_of_order(r, h, "the order is drive, persist, state, sinks, an output's own");
  }
  if (t_count == kMaxHeld) out_of_order(r, *t_held[kMaxHeld - 1], "too many locks held");
  t_held[t_count++] = &r;
}

void lock_order_release(const LockRank& r) noexcept {
  // Locks may be let go in any order.
  for (int i = t_count - 1; i >= 0; --i) {
    if (t_held[i] == &r) {
      for (int j = i; j + 1 < t_count; ++j) t_held[j] = t_held[j + 1];
      --t_count;
      return;
    }
  }
}

}  // namespace kestrun_broadcaster_core::util::detail

#endif
