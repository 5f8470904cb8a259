#pragma once
// First-in first-out channels, many senders and many receivers.
//
// - `channel<T>()`: unbounded (the engine's commands, the cloud link's
//   requests). `Sender::send` never waits.
// - `bounded_channel<T>(capacity)`: at most `capacity` items (a stream
//   output's feed of MP3 frames). `BoundedSender::try_send` never waits for
//   room: it hands the item back and says whether the queue was full or closed.
//
// Closing: when the last sender is gone, receivers take what is left and then
// get `RecvError::Closed`. When the last receiver is gone, later sends fail
// with `SendFailure::Closed` and the items still queued are destroyed at once
// (a request carrying a one-shot reply then tells its asker so).
//
// Thread rules: handles may be copied and used from any thread. Sending,
// receiving and copying only read a handle object, so several threads may do
// that on one at once; it is not assigned or destroyed meanwhile. `send`,
// `try_send` and `try_recv` never block: they take the queue's leaf lock for a
// push or a pop and wake the waiting receivers. The bounded queue allocates
// nothing after creation, so `try_send` may run on the audio processing
// thread: it takes only leaf locks (the queue's, then the waiting receiver's
// own: a plain thread's waiter lock, or a coroutine's timer, which Asio
// cancels under its short internal lock, read-locking its context's gate
// first) and allocates nothing. `recv`, `recv_for` and `recv_until` block the
// calling thread; coroutines use `async_recv` of runtime/async.hpp. A
// moved-from handle may only be destroyed or assigned to.

#include "runtime/wait.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::runtime {

namespace detail {

template <typename T>
class UnboundedStore {
public:
  bool full() const { return false; }
  bool empty() const { return items_.empty(); }
  void push(T&& item) { items_.push_back(std::move(item)); }
  T pop() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

private:
  std::deque<T> items_;
};

// A ring of slots filled at creation, so pushing never allocates.
template <typename T>
class BoundedStore {
public:
  BoundedStore() = default;
  explicit BoundedStore(std::size_t capacity) : slots_(capacity) {}
  bool full() const { return size_ == slots_.size(); }
  bool empty() const { return size_ == 0; }
  void push(T&& item) {
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(item));
    ++size_;
  }
  T pop() {
    std::optional<T>& slot = slots_[head_];
    T item = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return item;
  }

private:
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <typename T, typename Store>
struct QueueState {
  explicit QueueState(Store s) : store(std::move(s)) {}
  std::mutex mutex;
  Store store;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;
};

template <typename T, typename Store>
class SenderBase {
public:
  using State = QueueState<T, Store>;
  explicit SenderBase(std::shared_ptr<State> s) : s_(std::move(s)) {}
  SenderBase(const SenderBase& o) : s_(o.s_) {
    std::lock_guard guard(s_->mutex);
    ++s_->senders;
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderBase() {
    if (!s_) return;
    std::lock_guard guard(s_->mutex);
    if (--s_->senders == 0) s_->waiters.wake_all();
  }

  // Every receiver is gone: sends fail from now on.
  bool is_closed() const {
    std::lock_guard guard(s_->mutex);
    return s_->receivers == 0;
  }

protected:
  util::Result<void, SendError<T>> push(T item) {
    std::lock_guard guard(s_->mutex);
    if (s_->receivers == 0) return util::err(SendError<T>{SendFailure::Closed, std::move(item)});
    if (s_->store.full()) return util::err(SendError<T>{SendFailure::Full, std::move(item)});
    s_->store.push(std::move(item));
    // Every waiting receiver polls again; those that lose take nothing and
    // wait on. The queues serve few receivers each, so this stays cheap.
    s_->waiters.wake_all();
    return {};
  }

private:
  std::shared_ptr<State> s_;
};

}  // namespace detail

// The receiving side of either queue. Copies are further receivers of the
// same queue; each item goes to exactly one of them.
template <typename T, typename Store>
class BasicReceiver {
public:
  using value_type = T;
  using State = detail::QueueState<T, Store>;
  explicit BasicReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  BasicReceiver(const BasicReceiver& o) : s_(o.s_) {
    std::lock_guard guard(s_->mutex);
    ++s_->receivers;
  }
  BasicReceiver(BasicReceiver&&) noexcept = default;
  BasicReceiver& operator=(BasicReceiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BasicReceiver() {
    if (!s_) return;
    Store dropped;  // the queued items die here, after the lock is released
    std::lock_guard guard(s_->mutex);
    if (--s_->receivers == 0) std::swap(dropped, s_->store);
  }

  // The next item, or `Empty`, or `Closed` once the senders are gone and the
  // queue is empty. Never blocks.
  util::Result<T, RecvError> try_recv() {
    std::lock_guard guard(s_->mutex);
    if (!s_->store.empty()) return s_->store.pop();
    return util::err(s_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }
  // Blocks for the next item; `Closed` once the senders are gone and the
  // queue is empty.
  util::Result<T, RecvError> recv() {
    return wait_and_take<Recv<BasicReceiver>>(*this);
  }
  // As `recv`, or `Timeout` when nothing came by `due`.
  util::Result<T, RecvError> recv_until(Clock::time_point due) {
    return wait_and_take_until<Recv<BasicReceiver>>(*this, due);
  }
  util::Result<T, RecvError> recv_for(Clock::duration limit) { return recv_until(Clock::now() + limit); }

private:
  friend class Recv<BasicReceiver>;
  void arm(WaitNode& node, Waiter& w) { arm_node(s_->mutex, s_->waiters, node, w); }
  void disarm(WaitNode& node) { disarm_node(s_->mutex, s_->waiters, node); }

  std::shared_ptr<State> s_;
};

template <typename T>
using Receiver = BasicReceiver<T, detail::UnboundedStore<T>>;
template <typename T>
using BoundedReceiver = BasicReceiver<T, detail::BoundedStore<T>>;

template <typename T>
class Sender : public detail::SenderBase<T, detail::UnboundedStore<T>> {
public:
  using detail::SenderBase<T, detail::UnboundedStore<T>>::SenderBase;
  // Queues the item; hands it back with `Closed` when every receiver is gone.
  util::Result<void, SendError<T>> send(T item) { return this->push(std::move(item)); }
};

template <typename T>
class BoundedSender : public detail::SenderBase<T, detail::BoundedStore<T>> {
public:
  using detail::SenderBase<T, detail::BoundedStore<T>>::SenderBase;
  // Queues the item without waiting; hands it back with `Full` or `Closed`.
  util::Result<void, SendError<T>> try_send(T item) { return this->push(std::move(item)); }
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::QueueState<T, detail::UnboundedStore<T>>>(detail::UnboundedStore<T>{});
  return {Sender<T>(s), Receiver<T>(s)};
}

// `capacity` must be at least 1.
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T, detail::BoundedStore<T>>>(detail::BoundedStore<T>(capacity));
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace kestrun_broadcaster_core::runtime
