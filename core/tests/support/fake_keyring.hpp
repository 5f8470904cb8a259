/*
 * Each operation counts itself, notes its thread and then follows the Behaviour set for it, so a
 * test can steer reads, writes and removals separately. Those that work reach a map of entries,
 * which tests can also fill and read directly. One mutex guards the map, the thread names and the
 * release flag, while behaviours and counters are atomics outside it.
 */
#pragma once
// A keychain back end whose every operation can be told to work, fail, say
// "missing" (reads) or hang until released, with an in-memory set of entries.
// It is used through the store's own time limit, as the real one is.

#include "secrets/keyring.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <pthread.h>

namespace kb_test {

class FakeKeyring final : public kestrun_broadcaster_core::secrets::Keyring {
public:
  // SaysMissing matters to get only; set and remove treat it as Works.
  enum class Behaviour { Works, Fails, SaysMissing, Hangs };
  static constexpr const char* kError = "the fake keychain is broken";

  using KrResult = kestrun_broadcaster_core::secrets::KrResult;
  using KrDone = kestrun_broadcaster_core::secrets::KrDone;

  // Read once per call, so a change affects later calls and does not free one that already hangs.
  std::atomic<Behaviour> on_get{Behaviour::Works};
  std::atomic<Behaviour> on_set{Behaviour::Works};
  std::atomic<Behaviour> on_remove{Behaviour::Works};

  // Raised on entry, so failing and hanging calls count too.
  std::atomic<int> gets{0};
  std::atomic<int> sets{0};
  std::atomic<int> removes{0};
  int calls() const { return gets + sets + removes; }

  // Passes by the behaviours and the counters, so a test can seed an entry even while on_set is
  // Fails.
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard guard(mutex_);
    entries_[account] = secret;
  }
  std::optional<std::string> entry(const std::string& account) const {
    std::lock_guard guard(mutex_);
    const auto it = entries_.find(account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
  }
  // The names of the threads the operations ran on.
  std::set<std::string> thread_names() const {
    std::lock_guard guard(mutex_);
    return threads_;
  }

  // Lets every hanging call (and every later one) end, as "failed".
  void release_hangs() {
    std::lock_guard guard(mutex_);
    // Never set back: after this, Hangs acts like Fails for the rest of the object's life.
    released_ = true;
    cv_.notify_all();
  }

  KrResult get(const std::string& account) override {
    ++gets;
    note_thread();
    switch (on_get.load()) {
      case Behaviour::Fails: return KrResult::error(kError);
      case Behaviour::SaysMissing: return KrResult::missing();
      case Behaviour::Hangs: hang(); return KrResult::error(kError);
      case Behaviour::Works: break;
    }
    // entry locks the mutex itself, so get must not hold it here.
    auto v = entry(account);
    return v ? KrResult::found(*v) : KrResult::missing();
  }

  KrDone set(const std::string& account, const std::string& secret) override {
    ++sets;
    note_thread();
    switch (on_set.load()) {
      case Behaviour::Fails: return kestrun_broadcaster_core::util::err(std::string(kError));
      case Behaviour::Hangs: hang(); return kestrun_broadcaster_core::util::err(std::string(kError));
      case Behaviour::SaysMissing:
      case Behaviour::Works: break;
    }
    put(account, secret);
    return {};
  }

  KrDone remove(const std::string& account) override {
    ++removes;
    note_thread();
    switch (on_remove.load()) {
      case Behaviour::Fails: return kestrun_broadcaster_core::util::err(std::string(kError));
      case Behaviour::Hangs: hang(); return kestrun_broadcaster_core::util::err(std::string(kError));
      case Behaviour::SaysMissing:
      case Behaviour::Works: break;
    }
    std::lock_guard guard(mutex_);
    // Removing an account that has no entry succeeds as well.
    entries_.erase(account);
    return {};
  }

private:
  void note_thread() {
    // Linux limits a thread name to 15 characters and the terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard guard(mutex_);
    threads_.insert(name);
  }

  // The waiting call uses the mutex and the condition variable again when it wakes, so the fake
  // must outlive it.
  void hang() {
    std::unique_lock guard(mutex_);
    // Waiting gives up the mutex, so other operations go on meanwhile. The predicate covers
    // spurious wake-ups and a release that came first.
    cv_.wait(guard, [&] { return released_; });
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, std::string> entries_;
  std::set<std::string> threads_;
};

}  // namespace kb_test
