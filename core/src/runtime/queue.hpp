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
// (a request carrying a one-shot reply then tells its asker so). On the
// bounded queue, a send that was already under way while the last receiver
// went may still land its item, and items queued behind a send that had not
// finished stay too; they are destroyed with the queue itself, when the last
// handle goes.
//
// Thread rules: handles may be copied and used from any thread. Sending,
// receiving and copying only read a handle object, so several threads may do
// that on one at once; it is not assigned or destroyed meanwhile. A moved-from
// handle may only be destroyed or assigned to.
//
// The unbounded queue: `send` and `try_recv` never block; they take the
// queue's leaf lock for a push or a pop and wake the waiting receivers through
// their waiters (runtime/wait.hpp). Its receivers work as `wait_any` cases
// (`Recv`) and with `async_recv` of runtime/async.hpp.
//
// The bounded queue shares no lock between its two sides, so that the audio
// processing thread never waits behind an output's thread. `try_send` takes no
// lock and never waits; safe on the audio thread: it claims a slot with one
// atomic step (retried only when another sender claimed the same slot first),
// allocates nothing (the slots are made with the queue), and wakes a sleeping
// receiver through a futex only when one is asleep. Dropping a handle is as
// cheap, except the last receiver's, which destroys what is queued.
// `try_recv` never blocks. `recv`, `recv_for` and `recv_until` block the
// calling thread on the queue's own wake word; the bounded receiver is no
// `wait_any` case (nothing waits on it beside other sources). A send may see
// `Full` while a receiver is still moving out the item in the oldest slot, and
// a receive may see `Empty` while the oldest send is still under way; each
// such send wakes the receivers when it is done.

#include "runtime/wait.hpp"
#include "util/result.hpp"

#include <atomic>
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
class Sender : public detail::SenderBase<T, detail::UnboundedStore<T>> {
public:
  using detail::SenderBase<T, detail::UnboundedStore<T>>::SenderBase;
  // Queues the item; hands it back with `Closed` when every receiver is gone.
  util::Result<void, SendError<T>> send(T item) { return this->push(std::move(item)); }
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::QueueState<T, detail::UnboundedStore<T>>>(detail::UnboundedStore<T>{});
  return {Sender<T>(s), Receiver<T>(s)};
}

namespace detail {

// The bounded queue: a ring of slots, each with a sequence number that says
// whose turn it is (a sender's for position p when it equals 2p, a receiver's
// when it equals 2p + 1; counting in steps of two keeps a ring of one slot
// from mistaking "full at p" for "free at p + 1"). Senders claim positions by
// advancing the enqueue position, receivers the dequeue position; the slot's
// number hands the item over, so neither side ever waits for the other.
template <typename T>
class BoundedState {
public:
  explicit BoundedState(std::size_t capacity)
      : capacity_(capacity), slots_(std::make_unique<Slot[]>(capacity)) {
    for (std::size_t i = 0; i < capacity; ++i) slots_[i].seq.store(2 * i, std::memory_order_relaxed);
  }

  // Hands the item back when every slot is taken.
  std::optional<T> push(T&& item) {
    std::size_t pos = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % capacity_];
      const std::size_t seq = slot.seq.load(std::memory_order_acquire);
      const auto turn = static_cast<std::ptrdiff_t>(seq - 2 * pos);
      if (turn == 0) {
        if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.item.emplace(std::move(item));
          slot.seq.store(2 * pos + 1, std::memory_order_release);
          return std::nullopt;
        }
      } else if (turn < 0) {
        return std::optional<T>(std::move(item));  // the slot still holds the item of a round ago
      } else {
        pos = enqueue_.load(std::memory_order_relaxed);  // another sender took this position
      }
    }
  }

  std::optional<T> pop() {
    std::size_t pos = dequeue_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % capacity_];
      const std::size_t seq = slot.seq.load(std::memory_order_acquire);
      const auto turn = static_cast<std::ptrdiff_t>(seq - (2 * pos + 1));
      if (turn == 0) {
        if (dequeue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> item(std::move(slot.item));
          slot.item.reset();
          slot.seq.store(2 * (pos + capacity_), std::memory_order_release);
          return item;
        }
      } else if (turn < 0) {
        return std::nullopt;  // nothing sent there yet (or that send is not done)
      } else {
        pos = dequeue_.load(std::memory_order_relaxed);  // another receiver took this position
      }
    }
  }

  std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> receivers{1};
  WakeWord ready;  // moves on every send and when the last sender goes

private:
  struct Slot {
    std::atomic<std::size_t> seq{0};
    std::optional<T> item;
  };

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  // Apart, so that the two sides do not share a cache line.
  alignas(64) std::atomic<std::size_t> enqueue_{0};
  alignas(64) std::atomic<std::size_t> dequeue_{0};
};

}  // namespace detail

template <typename T>
class BoundedSender {
public:
  using State = detail::BoundedState<T>;
  explicit BoundedSender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  BoundedSender(const BoundedSender& o) : s_(o.s_) { s_->senders.fetch_add(1, std::memory_order_relaxed); }
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BoundedSender() {
    if (!s_) return;
    if (s_->senders.fetch_sub(1, std::memory_order_seq_cst) == 1) s_->ready.wake_all();
  }

  // Every receiver is gone: sends fail from now on.
  bool is_closed() const { return s_->receivers.load(std::memory_order_acquire) == 0; }

  // Queues the item without waiting; hands it back with `Full` or `Closed`.
  util::Result<void, SendError<T>> try_send(T item) {
    if (is_closed()) return util::err(SendError<T>{SendFailure::Closed, std::move(item)});
    std::optional<T> back = s_->push(std::move(item));
    if (back) {
      // The last receiver may have gone meanwhile; closed says more than full.
      const auto kind = is_closed() ? SendFailure::Closed : SendFailure::Full;
      return util::err(SendError<T>{kind, std::move(*back)});
    }
    s_->ready.wake_one();
    return {};
  }

private:
  std::shared_ptr<State> s_;
};

// Copies are further receivers of the same queue; each item goes to exactly
// one of them.
template <typename T>
class BoundedReceiver {
public:
  using value_type = T;
  using State = detail::BoundedState<T>;
  explicit BoundedReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  BoundedReceiver(const BoundedReceiver& o) : s_(o.s_) { s_->receivers.fetch_add(1, std::memory_order_relaxed); }
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BoundedReceiver() {
    if (!s_) return;
    if (s_->receivers.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    while (s_->pop()) {
    }
  }

  // The next item, or `Empty`, or `Closed` once the senders are gone and the
  // queue is empty. Never blocks.
  util::Result<T, RecvError> try_recv() {
    if (auto item = s_->pop()) return std::move(*item);
    if (s_->senders.load(std::memory_order_seq_cst) != 0) return util::err(RecvError::Empty);
    // The last sender's items were all queued before it went.
    if (auto item = s_->pop()) return std::move(*item);
    return util::err(RecvError::Closed);
  }
  // Blocks for the next item; `Closed` once the senders are gone and the
  // queue is empty.
  util::Result<T, RecvError> recv() { return take_until(std::nullopt); }
  // As `recv`, or `Timeout` when nothing came by `due`. An item that is there
  // when the time is up is still taken.
  util::Result<T, RecvError> recv_until(Clock::time_point due) { return take_until(due); }
  util::Result<T, RecvError> recv_for(Clock::duration limit) { return recv_until(Clock::now() + limit); }

private:
  util::Result<T, RecvError> take_until(std::optional<Clock::time_point> due) {
    for (;;) {
      if (auto r = try_recv(); r || r.error() == RecvError::Closed) return r;
      const std::uint32_t seen = s_->ready.announce();
      // A send before the announcement is seen here; one after it wakes us.
      if (auto r = try_recv(); r || r.error() == RecvError::Closed) {
        s_->ready.withdraw();
        return r;
      }
      const bool in_time = s_->ready.sleep(seen, due);
      s_->ready.withdraw();
      if (!in_time) {
        auto r = try_recv();
        if (!r && r.error() == RecvError::Empty) return util::err(RecvError::Timeout);
        return r;
      }
    }
  }

  std::shared_ptr<State> s_;
};

// `capacity` must be at least 1.
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace kestrun_broadcaster_core::runtime
