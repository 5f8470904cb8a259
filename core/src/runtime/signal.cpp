// Notify and Event over the kit's wait lists. See signal.hpp for the thread
// rules.

#include "runtime/signal.hpp"

namespace kestrun_broadcaster_core::runtime {

void Notify::notify_one() {
  std::lock_guard guard(mutex_);
  hand_over();
}

void Notify::notify_waiters() {
  std::lock_guard guard(mutex_);
  waiters_.for_each([](WaitNode& n) {
    // A node already holding a single notification keeps it unmarked, so disarm still passes it on
    // if that waiter leaves without taking it.
    if (n.token) return;
    n.token = true;
    n.broadcast = true;
    n.waiter->wake();
  });
}

// Tokened nodes stay linked until disarmed but are skipped here: with A and B waiting, three quick
// calls give A a token, B a token, then set pending_.
void Notify::hand_over() {
  if (WaitNode* n = waiters_.first_without_token()) {
    n->token = true;
    n->waiter->wake();
  } else {
    pending_ = true;
  }
}

bool Notify::try_take() {
  std::lock_guard guard(mutex_);
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool Notify::poll(WaitNode& node) {
  std::lock_guard guard(mutex_);
  // The node's own token goes first, leaving pending_ for another wait.
  if (node.token) {
    node.token = false;
    node.broadcast = false;
    return true;
  }
  if (pending_) {
    pending_ = false;
    return true;
  }
  return false;
}

void Notify::arm(WaitNode& node, Waiter& w) {
  std::lock_guard guard(mutex_);
  node.waiter = &w;
  node.token = false;
  node.broadcast = false;
  waiters_.push(node);
}

void Notify::disarm(WaitNode& node) {
  std::lock_guard guard(mutex_);
  // Unlinked before hand_over, which could otherwise pick this departing node again.
  waiters_.remove(node);
  if (node.token) {
    // The waiter took something else: a single notification is not lost; one
    // meant for every waiter of that moment is simply not taken.
    node.token = false;
    if (!node.broadcast) hand_over();
    node.broadcast = false;
  }
}

void Notify::wait() {
  Notified n(*this);
  wait_any(n);
}

bool Notify::wait_until(Clock::time_point due) {
  Notified n(*this);
  // On timeout, disarming moves an untaken single token to another waiter or into pending_, where
  // the last poll can still find it.
  return wait_one_until(n, due);
}

void Event::set() {
  std::lock_guard guard(mutex_);
  set_ = true;
  // Waking under mutex_ keeps each waiter alive, since disarm needs the same lock.
  waiters_.wake_all();
}

bool Event::is_set() const {
  std::lock_guard guard(mutex_);
  return set_;
}

// An already set event wakes nobody here; wait_any polls again after arming.
void Event::arm(WaitNode& node, Waiter& w) {
  std::lock_guard guard(mutex_);
  node.waiter = &w;
  waiters_.push(node);
}

void Event::disarm(WaitNode& node) {
  std::lock_guard guard(mutex_);
  waiters_.remove(node);
}

void Event::wait() {
  Signalled s(*this);
  wait_any(s);
}

bool Event::wait_until(Clock::time_point due) {
  Signalled s(*this);
  return wait_one_until(s, due);
}

}  // namespace kestrun_broadcaster_core::runtime
