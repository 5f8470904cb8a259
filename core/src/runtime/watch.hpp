#pragma once
// A single-value channel: one sender publishes the latest value (the audio
// levels, the core's snapshot, the cloud status, a stop flag) and any number
// of receivers read it or wait for it to change.
//
// - `send` always replaces; `send_if_different` replaces only when the new
//   value differs, compared under the write lock, so two publishers cannot
//   both decide on a stale value.
// - Every value carries a version. A receiver remembers the version it has
//   seen: a new subscription (and the first receiver) counts the current value
//   as seen; a copied receiver keeps its own mark, copied from the original.
// - `borrow` reads without marking; `borrow_and_mark` reads and marks.
// - When the sender is gone the channel is closed: the last value stays
//   readable; a wait for a change reports `Closed` once nothing unseen is left.
// - Sending works with no receiver at all.
//
// Thread rules: the sender and each receiver object belong to one thread at a
// time (copy a receiver for another thread). `send`, `send_if_different`,
// `borrow` and `has_changed` never block beyond the channel's leaf lock (a
// reader/writer lock); `send` allocates nothing of its own and takes only leaf
// locks to wake the waiters, so the audio thread may publish with it (the old
// value is destroyed on the sending thread, after the lock). A `Ref` holds the read lock: keep it only to copy or
// compare, never across a wait or a lock of your own, or the sender (maybe the
// audio thread) waits for it. `changed`, `changed_for` and `changed_until`
// block the calling thread; coroutines use `async_changed` of
// runtime/async.hpp.

#include "runtime/wait.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kestrun_broadcaster_core::runtime {

template <typename T>
class Changed;

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::shared_mutex lock;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};

}  // namespace detail

// Read access to the current value while the read lock is held.
template <typename T>
class WatchRef {
public:
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <typename T>
class WatchReceiver {
public:
  using value_type = T;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  // The current value, without marking it seen.
  WatchRef<T> borrow() const {
    std::shared_lock lock(s_->lock);
    return WatchRef<T>(std::move(lock), s_->value);
  }
  // The current value, marked seen.
  WatchRef<T> borrow_and_mark() {
    std::shared_lock lock(s_->lock);
    seen_ = s_->version;
    return WatchRef<T>(std::move(lock), s_->value);
  }
  // A value was sent since this receiver last marked one.
  bool has_changed() const {
    std::shared_lock lock(s_->lock);
    return s_->version != seen_;
  }
  void mark_seen() {
    std::shared_lock lock(s_->lock);
    seen_ = s_->version;
  }
  bool is_closed() const {
    std::shared_lock lock(s_->lock);
    return !s_->sender_alive;
  }

  // Blocks until a value not yet seen is there and marks it seen; `Closed`
  // when the sender is gone and nothing unseen is left.
  util::Result<void, RecvError> changed() {
    return wait_and_take<Changed<T>>(*this);
  }
  // As `changed`, or `Timeout` when nothing changed by `due`.
  util::Result<void, RecvError> changed_until(Clock::time_point due) {
    return wait_and_take_until<Changed<T>>(*this, due);
  }
  util::Result<void, RecvError> changed_for(Clock::duration limit) { return changed_until(Clock::now() + limit); }

private:
  friend class Changed<T>;
  // Marks an unseen value seen (fires), or reports the closing (fires).
  bool poll(std::optional<util::Result<void, RecvError>>& out) {
    std::shared_lock lock(s_->lock);
    if (s_->version != seen_) {
      seen_ = s_->version;
      out.emplace();
      return true;
    }
    if (!s_->sender_alive) {
      out.emplace(util::err(RecvError::Closed));
      return true;
    }
    return false;
  }
  void arm(WaitNode& node, Waiter& w) { arm_node(s_->lock, s_->waiters, node, w); }
  void disarm(WaitNode& node) { disarm_node(s_->lock, s_->waiters, node); }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    WatchSender gone(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  ~WatchSender() {
    if (!s_) return;
    std::unique_lock lock(s_->lock);
    s_->sender_alive = false;
    s_->waiters.wake_all();
  }

  // Replaces the value (even with an equal one) and wakes the receivers. The
  // old value is destroyed after the lock is released.
  void send(T value) {
    {
      std::unique_lock lock(s_->lock);
      std::swap(s_->value, value);
      ++s_->version;
      s_->waiters.wake_all();
    }
  }
  // Replaces the value only when it differs from the current one; returns
  // whether it did.
  bool send_if_different(T value) {
    std::unique_lock lock(s_->lock);
    if (s_->value == value) return false;
    std::swap(s_->value, value);
    ++s_->version;
    s_->waiters.wake_all();
    lock.unlock();
    return true;
  }

  WatchRef<T> borrow() const {
    std::shared_lock lock(s_->lock);
    return WatchRef<T>(std::move(lock), s_->value);
  }
  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::shared_lock lock(s_->lock);
    return WatchReceiver<T>(s_, s_->version);
  }

private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

// A channel holding `initial`, and a receiver that counts it as seen.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// The wait case of a single-value channel: fires when a value not yet seen
// by the receiver is there (marking it seen), or when the channel closed.
template <typename T>
class Changed {
public:
  explicit Changed(WatchReceiver<T>& rx) : rx_(rx) {}
  Changed(const Changed&) = delete;
  Changed& operator=(const Changed&) = delete;

  bool poll() { return rx_.poll(out_); }
  void arm(Waiter& w) { rx_.arm(node_, w); }
  void disarm() { rx_.disarm(node_); }

  // After the case fired: success for a change, or `Closed`.
  util::Result<void, RecvError> take() { return *out_; }

private:
  WatchReceiver<T>& rx_;
  WaitNode node_;
  std::optional<util::Result<void, RecvError>> out_;
};

}  // namespace kestrun_broadcaster_core::runtime
