#pragma once
// Wake-up signals that carry no data.
//
// - `Notify`: each notification wakes one waiter. While nobody waits it keeps
//   ONE pending notification (more are merged), so the next wait returns at
//   once: a heartbeat asked for while the loop was busy is not lost, and ten
//   such asks give one heartbeat, not ten.
// - `Notify::notify_waiters`: wakes every party waiting at that moment and
//   keeps nothing for later ones (a shutdown that ends the waits under way,
//   while a loop that looks at its stop flag first never waits for it).
// - `Event`: once set it stays set and wakes every waiter, present and future
//   (the shutdown signal). It is never cleared.
//
// Thread rules: both are shared objects, safe from any thread. `notify_one`,
// `set` and `is_set` never block (a short leaf lock). `wait`, `wait_for` and
// `wait_until` block the calling thread; coroutines use `async_wait` of
// runtime/async.hpp. The wait cases `Notified` and `Signalled` join them to
// `wait_any`.

#include "runtime/wait.hpp"

#include <mutex>

namespace kestrun_broadcaster_core::runtime {

class Notify {
public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Hands the notification to one waiter that holds none yet; when there is
  // none, keeps it pending.
  void notify_one();
  // Hands a notification to every party waiting now; nothing stays pending,
  // and a pending one stays as it was.
  void notify_waiters();

  // Takes the pending notification if there is one; never blocks.
  bool try_take();
  void wait();
  // True when a notification was taken, false when `due` passed first.
  bool wait_until(Clock::time_point due);
  bool wait_for(Clock::duration limit) { return wait_until(Clock::now() + limit); }

private:
  friend class Notified;
  void hand_over();  // under mutex_
  bool poll(WaitNode& node);
  void arm(WaitNode& node, Waiter& w);
  void disarm(WaitNode& node);

  std::mutex mutex_;
  bool pending_ = false;
  WaitList waiters_;
};

class Event {
public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event for good and wakes every waiter.
  void set();
  bool is_set() const;
  void wait();
  // True when the event is set, false when `due` passed first.
  bool wait_until(Clock::time_point due);
  bool wait_for(Clock::duration limit) { return wait_until(Clock::now() + limit); }

private:
  friend class Signalled;
  void arm(WaitNode& node, Waiter& w);
  void disarm(WaitNode& node);

  mutable std::mutex mutex_;
  bool set_ = false;
  WaitList waiters_;
};

// The wait case of a `Notify`: fires by taking a notification.
class Notified {
public:
  explicit Notified(Notify& n) : n_(n) {}
  Notified(const Notified&) = delete;
  Notified& operator=(const Notified&) = delete;

  bool poll() { return n_.poll(node_); }
  void arm(Waiter& w) { n_.arm(node_, w); }
  // A notification handed to this case but not taken goes on to another
  // waiter, or stays pending.
  void disarm() { n_.disarm(node_); }

private:
  Notify& n_;
  WaitNode node_;
};

// The wait case of an `Event`: fires while the event is set (taking nothing).
class Signalled {
public:
  explicit Signalled(Event& e) : e_(e) {}
  Signalled(const Signalled&) = delete;
  Signalled& operator=(const Signalled&) = delete;

  bool poll() { return e_.is_set(); }
  void arm(Waiter& w) { e_.arm(node_, w); }
  void disarm() { e_.disarm(node_); }

private:
  Event& e_;
  WaitNode node_;
};

}  // namespace kestrun_broadcaster_core::runtime
