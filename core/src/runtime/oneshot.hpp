#pragma once
// A one-shot reply: one value, sent once, from one sender to one receiver.
//
// The receiver learns `RecvError::Closed` when the sender goes away without
// sending (the thread or task that should answer ended). A receiver that gave
// up simply goes away: the sender's `send` then fails and hands the value back,
// and a value already sent is destroyed with the receiver.
//
// Thread rules: the two handles may live on different threads (or different
// run times). `send` and `try_recv` never block (a short leaf lock). `recv`,
// `recv_for` and `recv_until` block the calling thread; coroutines use
// `async_recv` of runtime/async.hpp.

#include "runtime/wait.hpp"
#include "util/result.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrun_broadcaster_core::runtime {

template <typename T>
class OneshotReceiver;
// The wait case of a one-shot reply: fires with the value, or with `Closed`.
template <typename T>
using Reply = Recv<OneshotReceiver<T>>;

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class OneshotSender {
public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    OneshotSender gone(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers the value and uses the sender up. Hands the value back with
  // `Closed` when the receiver is gone (or the sender was used up).
  util::Result<void, SendError<T>> send(T value) {
    if (!s_) return util::err(SendError<T>{SendFailure::Closed, std::move(value)});
    auto s = std::move(s_);
    std::lock_guard guard(s->mutex);
    s->sender_alive = false;
    if (!s->receiver_alive) return util::err(SendError<T>{SendFailure::Closed, std::move(value)});
    s->value.emplace(std::move(value));
    s->waiters.wake_all();
    return {};
  }

  // The receiver is gone: an answer would be dropped.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard guard(s_->mutex);
    return !s_->receiver_alive;
  }

private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard guard(s->mutex);
    s->sender_alive = false;
    s->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
class OneshotReceiver {
public:
  using value_type = T;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    OneshotReceiver gone(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!s_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard guard(s_->mutex);
    s_->receiver_alive = false;
    std::swap(dropped, s_->value);
  }

  // The value; `Empty` while the sender may still send; `Closed` when the
  // sender went away without sending, or the value was already taken.
  util::Result<T, RecvError> try_recv() {
    std::lock_guard guard(s_->mutex);
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    return util::err(s_->sender_alive ? RecvError::Empty : RecvError::Closed);
  }
  // A receive would not wait: the value is there, or the sender is gone.
  bool is_ready() const {
    std::lock_guard guard(s_->mutex);
    return s_->value.has_value() || !s_->sender_alive;
  }
  util::Result<T, RecvError> recv() {
    return wait_and_take<Reply<T>>(*this);
  }
  // As `recv`, or `Timeout` when nothing came by `due`.
  util::Result<T, RecvError> recv_until(Clock::time_point due) {
    return wait_and_take_until<Reply<T>>(*this, due);
  }
  util::Result<T, RecvError> recv_for(Clock::duration limit) { return recv_until(Clock::now() + limit); }

private:
  friend class Recv<OneshotReceiver>;
  void arm(WaitNode& node, Waiter& w) { arm_node(s_->mutex, s_->waiters, node, w); }
  void disarm(WaitNode& node) { disarm_node(s_->mutex, s_->waiters, node); }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kestrun_broadcaster_core::runtime
