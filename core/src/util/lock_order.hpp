#pragma once
// The program's ranked mutexes and the order they are taken in. Each carries
// a rank; where the order is checked (debug and sanitizer builds with use
// checks), taking one while the same thread holds a lock of an equal or higher
// rank, or any lock while it holds one that must stay innermost, aborts with
// both names. Elsewhere a `RankedMutex` is a plain mutex.
//
// The order: drive, then persist, then state, then sinks, then an output's
// status or guard lock (never the two together; both innermost: nothing is
// taken inside them). The secrets mutex may be taken with at most the drive lock held and nothing
// inside it. The inhibitor, snapshot-file, run-time, lock-file and
// now-playing mutexes are leaves: taken alone or innermost.
//
// The ranks live in this one table, below every module that takes them, so
// the whole order reads in one place. They are taken through `util::lock`.

#include <mutex>

#if defined(KB_CHECKS) && KB_CHECKS && \
    (!defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define KB_LOCK_ORDER_CHECKED 1
#else
#define KB_LOCK_ORDER_CHECKED 0
#endif

namespace kestrun_broadcaster_core::util {

inline constexpr bool kLockOrderChecked = KB_LOCK_ORDER_CHECKED != 0;

struct LockRank {
  int rank;
  bool innermost;  // nothing may be taken while it is held
  const char* name;
};

namespace rank {
inline constexpr LockRank kDrive{10, false, "drive"};
inline constexpr LockRank kSecrets{15, true, "secrets"};
inline constexpr LockRank kPersist{20, false, "persist"};
inline constexpr LockRank kState{30, false, "state"};
inline constexpr LockRank kSinks{40, false, "sinks"};
inline constexpr LockRank kInhibitor{90, true, "inhibitor"};
inline constexpr LockRank kSnapshotFile{90, true, "snapshot_file"};
inline constexpr LockRank kRuntime{90, true, "runtime"};
inline constexpr LockRank kLockFile{90, true, "lock_file"};
inline constexpr LockRank kWatcher{90, true, "now-playing watcher"};
// An output's `SinkShared`: taken under `sinks` by the core, alone by the
// output's thread; nothing is taken inside them.
inline constexpr LockRank kSinkStatus{50, true, "sink status"};
inline constexpr LockRank kSinkGuard{50, true, "sink guard"};
}  // namespace rank

namespace detail {
// Records the lock as held by the calling thread; aborts when the order forbids it.
void lock_order_acquire(const LockRank& r) noexcept;
void lock_order_release(const LockRank& r) noexcept;
}  // namespace detail

class RankedMutex {
public:
  explicit constexpr RankedMutex(const LockRank& r) noexcept : rank_(r) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
#if KB_LOCK_ORDER_CHECKED
    detail::lock_order_acquire(rank_);
#endif
    mutex_.lock();
  }
  bool try_lock() {
#if KB_LOCK_ORDER_CHECKED
    detail::lock_order_acquire(rank_);
    if (mutex_.try_lock()) return true;
    detail::lock_order_release(rank_);
    return false;
#else
    return mutex_.try_lock();
#endif
  }
  void unlock() {
    mutex_.unlock();
#if KB_LOCK_ORDER_CHECKED
    detail::lock_order_release(rank_);
#endif
  }

  const LockRank& rank() const { return rank_; }

private:
  LockRank rank_;
  std::mutex mutex_;
};

// A value behind a ranked mutex. The value is reached only through the
// guard that `lock` gives.
template <typename T>
class Ranked {
public:
  template <typename... Args>
  explicit Ranked(const LockRank& r, Args&&... args) : mutex_(r), value_(std::forward<Args>(args)...) {}

  class Guard {
  public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Lets the lock go for a while (nothing of the value may be used meanwhile).
    void unlock() { lock_.unlock(); }
    void relock() { lock_.lock(); }

  private:
    friend class Ranked;
    Guard(std::unique_lock<RankedMutex> l, T* v) : lock_(std::move(l)), value_(v) {}
    std::unique_lock<RankedMutex> lock_;
    T* value_;
  };

  [[nodiscard]] Guard lock();
  // The value without the lock: only before the object is shared.
  T& unshared() { return value_; }

private:
  RankedMutex mutex_;
  T value_;
};

}  // namespace kestrun_broadcaster_core::util

#include "util/lock.hpp"

namespace kestrun_broadcaster_core::util {

template <typename T>
typename Ranked<T>::Guard Ranked<T>::lock() {
  return Guard(util::lock(mutex_), &value_);
}

}  // namespace kestrun_broadcaster_core::util
