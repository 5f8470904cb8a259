#pragma once
// Awaitable waits on the run-time kit's channels and signals, for coroutines
// on an Asio run time (asio::awaitable). The plain channel headers stay free of
// Asio; only code that awaits includes this one.
//
// `AsyncWaiter` parks the coroutine on a timer of its own executor: a wake
// from any thread (under the source's leaf lock) cancels that timer, and Asio
// resumes the coroutine on its executor; the timer's expiry is the earliest
// `Deadline` of the wait. So a reply sent from another thread or from another
// run time resumes the awaiting task where it runs. The awaiting side needs
// no keep-alive: the coroutine's frame, its timer and its place in the
// sources' wait lists live exactly as long as the executor's context runs it,
// and a wake that comes while that context is being destroyed leaves the timer
// alone (see `detail::ContextGate`).
//
// Thread rules: call these only from a coroutine; they never block a thread.
// The channel handles and case objects passed by reference must outlive the
// wait (they are the awaiting coroutine's own locals). Cancelling the awaiting
// task (an Asio cancellation signal, or the run time shutting down) ends the
// wait as any Asio operation: `co_await` throws `asio::system_error` with
// `asio::error::operation_aborted`, and nothing is taken.

#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/signal.hpp"
#include "runtime/wait.hpp"
#include "runtime/watch.hpp"

#include <asio.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

namespace kestrun_broadcaster_core::runtime {

namespace detail {

// Closes when its execution context shuts down. A context being destroyed
// shuts its services down newest first, and its reactor then walks its timers
// without a lock before it destroys the frames still waiting on them: a wake
// from another thread in that spell must not cancel a timer. The gate is
// registered after the waiter's timer, so it is newer than the reactor and
// closes first. A wake takes the source's leaf lock, the waiter's, this
// gate's (shared) and Asio's own, in that order; the shutdown only this one.
class ContextGate final : public asio::execution_context::service {
public:
  using key_type = ContextGate;
  static inline asio::execution_context::id id;

  explicit ContextGate(asio::execution_context& context) : service(context) {}

  // Runs `f` unless the context has shut down.
  template <typename F>
  void if_open(F&& f) {
    std::shared_lock guard(mutex_);
    if (open_) f();
  }

private:
  void shutdown() override {
    std::unique_lock guard(mutex_);
    open_ = false;
  }

  std::shared_mutex mutex_;
  bool open_ = true;
};

}  // namespace detail

class AsyncWaiter final : public Waiter {
public:
  explicit AsyncWaiter(const asio::any_io_executor& ex)
      : timer_(ex), gate_(asio::use_service<detail::ContextGate>(asio::query(ex, asio::execution::context))) {}

  void wake() noexcept override {
    std::lock_guard guard(mutex_);
    if (woken_) return;
    woken_ = true;
    // Completes a pending wait with operation_aborted.
    gate_.if_open([this] { timer_.cancel(); });
  }
  void reset() {
    std::lock_guard guard(mutex_);
    woken_ = false;
  }

  // Returns when woken or when `due` (if any) has passed; throws
  // operation_aborted when the awaiting task is cancelled.
  asio::awaitable<void> wait_until(std::optional<Clock::time_point> due) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Built in a statement of its own: g++ 12 may destroy a capturing
    // lambda made inside a co_await expression twice.
    auto initiate = [this, due](auto handler) {
      // The timer is touched only under the lock: wake() cancels it from
      // other threads.
      std::lock_guard guard(mutex_);
      timer_.expires_at(due.value_or(Clock::time_point::max()));
      timer_.async_wait(std::move(handler));
      if (woken_) timer_.cancel();
    };
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiate, token);
    if (ec == asio::error::operation_aborted) {
      std::lock_guard guard(mutex_);
      if (!woken_) throw asio::system_error(ec);
    }
  }

private:
  std::mutex mutex_;
  asio::steady_timer timer_;
  detail::ContextGate& gate_;  // the timer's context owns it
  bool woken_ = false;
};

// Awaits the first case that fires and returns its index (in argument order);
// `wait_any` for coroutines, with the same fairness.
template <typename... Cases>
asio::awaitable<std::size_t> async_wait_any(Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "async_wait_any needs a case");
  if (auto i = detail::poll_any(cases...)) co_return *i;
  AsyncWaiter waiter(co_await asio::this_coro::executor);
  detail::Armed<Cases...> armed(waiter, cases...);
  const auto due = detail::earliest_due(cases...);
  for (;;) {
    waiter.reset();
    if (auto i = detail::poll_any(cases...)) co_return *i;
    co_await waiter.wait_until(due);
  }
}

// `wait_one_until` for coroutines: a source ready when the time is up wins.
template <typename Case>
asio::awaitable<bool> async_wait_one_until(Case& c, Clock::time_point due) {
  Deadline deadline(due);
  if (co_await async_wait_any(c, deadline) == 0) co_return true;
  co_return c.poll();
}

// The next item of a queue, or the one-shot value; `Closed` once the senders
// are gone with nothing left to take.
template <typename Rx>
asio::awaitable<util::Result<typename Rx::value_type, RecvError>> async_recv(Rx& rx) {
  Recv<Rx> item(rx);
  co_await async_wait_any(item);
  co_return item.take();
}

// As above, or `Timeout` when nothing came by `due`.
template <typename Rx>
asio::awaitable<util::Result<typename Rx::value_type, RecvError>> async_recv(Rx& rx, Clock::time_point due) {
  Recv<Rx> item(rx);
  if (!co_await async_wait_one_until(item, due)) co_return util::err(RecvError::Timeout);
  co_return item.take();
}

// A value not yet seen (marked seen), or `Closed`.
template <typename T>
asio::awaitable<util::Result<void, RecvError>> async_changed(WatchReceiver<T>& rx) {
  Changed<T> change(rx);
  co_await async_wait_any(change);
  co_return change.take();
}

// Takes a notification.
inline asio::awaitable<void> async_wait(Notify& n) {
  Notified notified(n);
  co_await async_wait_any(notified);
}

// Returns once the event is set.
inline asio::awaitable<void> async_wait(Event& e) {
  Signalled signalled(e);
  co_await async_wait_any(signalled);
}

}  // namespace kestrun_broadcaster_core::runtime
