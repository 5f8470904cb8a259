#pragma once
// The waiting machinery under every channel and signal of the run-time kit.
//
// Each source (a queue, a one-shot reply, a single-value channel, a signal)
// keeps a list of `WaitNode`s, one per waiting party, behind its own leaf lock.
// A party waits through a `Waiter`: the source calls `Waiter::wake` under its
// leaf lock whenever it may have become ready, and the party then polls the
// sources again. `wake` never blocks and never takes a source's lock, so the
// only lock order is: a source's leaf lock, then the waiter's own lock.
//
// `wait_any` waits on several "cases" at once (see the channel headers for
// `Recv`, `Reply`, `Changed`, `Notified`, `Signalled`, and `Deadline` below)
// and returns the index of the one that fired. Taking happens under the
// source's lock inside the case's `poll`, so a case that loses the race takes
// nothing. When several cases are ready, the first one polled is picked at
// random on every pass, so a busy source never starves the others.
//
// Thread rules: `wait_any` blocks the calling thread (never call it on an
// asynchronous run time's worker: use `async_wait_any` of runtime/async.hpp).
// A case object belongs to the one thread or task that waits with it.

#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace kestrun_broadcaster_core::runtime {

using Clock = std::chrono::steady_clock;

// Receiving failed. Which kinds a call can give is said at the call.
enum class RecvError {
  Empty,    // nothing there yet (non-blocking calls only)
  Closed,   // every sender is gone and nothing is left to take
  Timeout,  // the time limit passed first
};

// Why a send failed; the item comes back in `SendError::item`.
enum class SendFailure {
  Full,    // a bounded queue holds its capacity
  Closed,  // every receiver is gone
};

template <typename T>
struct SendError {
  SendFailure kind;
  T item;
};

// Something that waits for sources. `wake` is called under a source's leaf
// lock: it must not block, throw or take any source's lock.
class Waiter {
public:
  virtual ~Waiter() = default;
  virtual void wake() noexcept = 0;
};

// One waiting party's entry in a source's wait list; owned by the party and
// linked only while it waits.
struct WaitNode {
  Waiter* waiter = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  // A notification of a `Notify` handed to this party and not yet taken.
  bool token = false;
  // That notification went to every waiter at once: not passed on when the
  // party leaves without taking it.
  bool broadcast = false;
};

// An intrusive list of nodes; the source's lock guards it.
class WaitList {
public:
  void push(WaitNode& n) {
    n.prev = tail_;
    n.next = nullptr;
    if (tail_ != nullptr) tail_->next = &n;
    else head_ = &n;
    tail_ = &n;
    n.linked = true;
  }
  void remove(WaitNode& n) {
    if (!n.linked) return;
    if (n.prev != nullptr) n.prev->next = n.next;
    else head_ = n.next;
    if (n.next != nullptr) n.next->prev = n.prev;
    else tail_ = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }
  void wake_all() noexcept {
    for (WaitNode* n = head_; n != nullptr; n = n->next) n->waiter->wake();
  }
  template <typename F>
  void for_each(F f) noexcept {
    for (WaitNode* n = head_; n != nullptr; n = n->next) f(*n);
  }
  WaitNode* first_without_token() noexcept {
    for (WaitNode* n = head_; n != nullptr; n = n->next) {
      if (!n->token) return n;
    }
    return nullptr;
  }
  bool empty() const { return head_ == nullptr; }

private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The blocking waiter: the one mutex and condition variable that plain
// threads wait on. A wake that comes before the wait is kept.
class BlockingWaiter final : public Waiter {
public:
  void wake() noexcept override;
  void reset();
  // Returns when woken or when `due` (if any) has passed.
  void wait_until(std::optional<Clock::time_point> due);

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Sleeping until a lock-free source changes, with no lock that the changing
// side could ever wait behind (a futex on a 32-bit count).
//
// The sleeping side calls `announce`, checks its source once more, and only
// then `sleep`s with the count `announce` returned; it `withdraw`s after
// waking. The changing side publishes its change first and then calls `wake`:
// either it sees the sleeper announced and wakes it, or the sleeper's check
// after announcing sees the change (or the count moved, and the sleep returns
// at once). So no wake-up is lost. `wake` takes no lock of ours and makes a
// system call only while someone sleeps; the kernel's short internal lock on
// the futex is all it may share with a sleeper.
class WakeWord {
public:
  std::uint32_t announce() noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    return count_.load(std::memory_order_seq_cst);
  }
  // Returns when woken, when the count is no longer `seen`, now and then for
  // no reason, or with false once `due` (if any) has passed.
  bool sleep(std::uint32_t seen, std::optional<Clock::time_point> due) noexcept;
  void withdraw() noexcept { sleepers_.fetch_sub(1, std::memory_order_seq_cst); }

  void wake_one() noexcept { wake(1); }
  void wake_all() noexcept { wake(-1); }

private:
  void wake(int how_many) noexcept {
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) wake_sleepers(how_many);
  }
  void wake_sleepers(int how_many) noexcept;

  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

// A case that fires once its time has come. Needs no source; takes nothing.
class Deadline {
public:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }

  bool poll() { return Clock::now() >= at_; }
  void arm(Waiter&) {}
  void disarm() {}
  Clock::time_point due() const { return at_; }

private:
  Clock::time_point at_;
};

namespace detail {

// A uniformly chosen number below n (n > 0), from a per-thread generator.
std::size_t random_below(std::size_t n);

template <typename... Cases>
bool poll_at(std::size_t i, Cases&... cases) {
  std::size_t k = 0;
  bool fired = false;
  ((k++ == i ? (void)(fired = cases.poll()) : (void)0), ...);
  return fired;
}

// Polls every case once, starting at a random one; the first that fires wins.
template <typename... Cases>
std::optional<std::size_t> poll_any(Cases&... cases) {
  constexpr std::size_t n = sizeof...(Cases);
  const std::size_t start = n > 1 ? random_below(n) : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (poll_at(i, cases...)) return i;
  }
  return std::nullopt;
}

template <typename C>
void earlier(std::optional<Clock::time_point>& due, const C& c) {
  if constexpr (requires { c.due(); }) {
    if (!due || c.due() < *due) due = c.due();
  }
}

template <typename... Cases>
std::optional<Clock::time_point> earliest_due(const Cases&... cases) {
  std::optional<Clock::time_point> due;
  (earlier(due, cases), ...);
  return due;
}

// Links a waiter into every case's source for as long as it lives.
template <typename... Cases>
class Armed {
public:
  Armed(Waiter& w, Cases&... cases) : cases_(cases...) {
    std::apply([&](auto&... c) { (c.arm(w), ...); }, cases_);
  }
  ~Armed() {
    std::apply([](auto&... c) { (c.disarm(), ...); }, cases_);
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

private:
  std::tuple<Cases&...> cases_;
};

}  // namespace detail

// Blocks until one of the cases fires and returns its index (in argument
// order). Exactly one case fires per call.
template <typename... Cases>
std::size_t wait_any(Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "wait_any needs a case");
  if (auto i = detail::poll_any(cases...)) return *i;
  BlockingWaiter waiter;
  detail::Armed<Cases...> armed(waiter, cases...);
  const auto due = detail::earliest_due(cases...);
  for (;;) {
    // Cleared before polling: a wake between the poll and the wait is kept.
    waiter.reset();
    if (auto i = detail::poll_any(cases...)) return *i;
    waiter.wait_until(due);
  }
}

// Waits for one case until `due` and returns whether it fired. A source that
// is ready when the time is up still wins: a timed receive never reports a
// timeout while an item is there.
template <typename Case>
bool wait_one_until(Case& c, Clock::time_point due) {
  Deadline deadline(due);
  if (wait_any(c, deadline) == 0) return true;
  return c.poll();
}

// The wait case of a receiver (a queue's or a one-shot reply's): fires with
// the next item or the value, or with `Closed`. The receiver lets it `arm`.
template <typename Rx>
class Recv {
public:
  using T = typename Rx::value_type;
  explicit Recv(Rx& rx) : rx_(rx) {}
  Recv(const Recv&) = delete;
  Recv& operator=(const Recv&) = delete;

  bool poll() {
    auto r = rx_.try_recv();
    if (!r && r.error() == RecvError::Empty) return false;
    out_.emplace(std::move(r));
    return true;
  }
  void arm(Waiter& w) { rx_.arm(node_, w); }
  void disarm() { rx_.disarm(node_); }

  // After the case fired: the item, or `Closed`.
  util::Result<T, RecvError> take() { return std::move(*out_); }

private:
  Rx& rx_;
  WaitNode node_;
  std::optional<util::Result<T, RecvError>> out_;
};

// The blocking receives every receiver offers, built on its wait case `Case`:
// the case's outcome, or `Timeout` when nothing came by `due`.
template <typename Case, typename Rx>
auto wait_and_take(Rx& rx) {
  Case c(rx);
  wait_any(c);
  return c.take();
}
template <typename Case, typename Rx>
auto wait_and_take_until(Rx& rx, Clock::time_point due) -> decltype(std::declval<Case&>().take()) {
  Case c(rx);
  if (!wait_one_until(c, due)) return util::err(RecvError::Timeout);
  return c.take();
}

// Links a waiting party into a source's list, and unlinks it, under the
// source's lock (`Lock` is the source's mutex type).
template <typename Lock>
void arm_node(Lock& lock, WaitList& list, WaitNode& node, Waiter& w) {
  std::unique_lock guard(lock);
  node.waiter = &w;
  list.push(node);
}
template <typename Lock>
void disarm_node(Lock& lock, WaitList& list, WaitNode& node) {
  std::unique_lock guard(lock);
  list.remove(node);
}

}  // namespace kestrun_broadcaster_core::runtime
