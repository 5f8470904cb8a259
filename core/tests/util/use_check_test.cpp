// The use checks abort when their rule is broken and stay silent when it is
// kept. Overlaps are made certain with latches: the first call waits inside
// until the second has been made.

#include "secrets/secret_store.hpp"
#include "support/test_support.hpp"
#include "util/use_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <type_traits>

namespace util = kestrun_broadcaster_core::util;
namespace secrets = kestrun_broadcaster_core::secrets;

namespace {

#if KB_USE_CHECKS_ENABLED

// An unsynchronised object in the way the checked classes use the checks.
class Counter {
public:
  // Counts one; `inside` (when given) runs while the call is in progress.
  void add(const std::function<void()>& inside = {}) {
    const auto in_use = serial_.enter();
    if (inside) inside();
    value_ = value_ + 1;
  }
  // A public call that makes another one on the same thread.
  void add_twice() {
    const auto in_use = serial_.enter();
    add();
    add();
  }
  long value() const {
    const auto in_use = serial_.enter();
    return value_;
  }

private:
  long value_ = 0;
  util::SerialUseCheck serial_{"Counter"};
};

class UseCheck : public testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Thread A waits inside add() while the test thread calls add() too.
void overlap_two_calls() {
  Counter counter;
  std::latch a_inside(1);
  std::latch b_called(1);
  std::thread a([&] { counter.add([&] { a_inside.count_down(); b_called.wait(); }); });
  a_inside.wait();
  counter.add();
  // Only reached when the check let the overlap through.
  b_called.count_down();
  a.join();
}

TEST_F(UseCheck, OverlappingCallsAbortNamingObjectCallsAndThreads) {
  EXPECT_DEATH(overlap_two_calls(),
               "serialised-use check: Counter::add entered on thread [0-9]+ \\(.*\\) while thread [0-9]+ "
               "\\(.*\\) is inside Counter::add");
}

TEST_F(UseCheck, OverlapOfDifferentCallsAborts) {
  EXPECT_DEATH(
      {
        Counter counter;
        std::latch a_inside(1);
        std::latch b_called(1);
        std::thread a([&] { counter.add([&] { a_inside.count_down(); b_called.wait(); }); });
        a_inside.wait();
        (void)counter.value();
        b_called.count_down();
        a.join();
      },
      "Counter::value entered .* is inside Counter::add");
}

TEST_F(UseCheck, CallsSerialisedByAMutexFromTwoThreadsPass) {
  Counter counter;
  std::mutex mutex;
  std::latch start(2);
  constexpr int kEach = 50000;
  auto work = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      std::lock_guard guard(mutex);
      if (i % 2 == 0) counter.add();
      else counter.add_twice();
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  std::lock_guard guard(mutex);
  EXPECT_EQ(counter.value(), 2L * (kEach / 2) * 3);
}

TEST_F(UseCheck, CallFromInsideAnotherOnTheSameThreadPasses) {
  Counter counter;
  counter.add_twice();
  // The nested calls must not have freed the object for others while the
  // outer one was still inside: another thread entering now must pass.
  std::thread([&] { counter.add(); }).join();
  EXPECT_EQ(counter.value(), 3);
}

TEST_F(UseCheck, CopyStartsUnused) {
  Counter counter;
  std::latch a_inside(1);
  std::latch done(1);
  std::thread a([&] { counter.add([&] { a_inside.count_down(); done.wait(); }); });
  a_inside.wait();
  Counter copy = counter;  // made while the original is in use,
  copy.add();              // it is another object: no overlap
  done.count_down();
  a.join();
  EXPECT_EQ(copy.value(), 1);
  EXPECT_EQ(counter.value(), 1);
}

// ---- the one-thread check -----------------------------------------------------

class Confined {
public:
  void touch() const { owner_.check(); }
  void hand_over() { owner_.detach(); }
  void take() { owner_.bind_to_current_thread(); }

private:
  util::OneThreadCheck owner_{"Confined"};
};

TEST_F(UseCheck, OneThreadCheckAbortsOnASecondThread) {
  EXPECT_DEATH(
      {
        Confined c;
        c.touch();
        std::thread([&] { c.touch(); }).join();
      },
      "one-thread check: Confined::touch called on thread [0-9]+ .*, but the object belongs to thread [0-9]+");
}

TEST_F(UseCheck, OneThreadCheckBindsToTheFirstCaller) {
  EXPECT_DEATH(
      {
        Confined c;
        std::thread([&] { c.touch(); }).join();
        c.touch();
      },
      "one-thread check: Confined::touch");
}

TEST_F(UseCheck, OneThreadCheckCanBeHandedOver) {
  Confined c;
  c.touch();
  c.hand_over();
  std::thread([&] {
    c.touch();
    c.touch();
  }).join();
}

TEST_F(UseCheck, OneThreadCheckRebindsExplicitly) {
  EXPECT_DEATH(
      {
        Confined c;
        c.touch();
        std::thread([&] {
          c.take();
          c.touch();
        }).join();
        c.touch();  // the test thread gave it away
      },
      "one-thread check: Confined::touch");
}

// ---- a checked class ------------------------------------------------------------

// A keychain whose reads, once armed, wait until the test lets them go, so a
// SecretStore::get can be held inside while another thread calls.
class GateKeyring final : public secrets::Keyring {
public:
  std::atomic<bool> armed{false};
  std::latch inside{1};
  std::latch go{1};

  secrets::KrResult get(const std::string&) override {
    if (armed.exchange(false)) {
      inside.count_down();
      go.wait();
    }
    return secrets::KrResult::missing();
  }
  secrets::KrDone set(const std::string&, const std::string&) override { return {}; }
  secrets::KrDone remove(const std::string&) override { return {}; }
};

TEST_F(UseCheck, SecretStoreCallsThatOverlapAbort) {
  EXPECT_DEATH(
      {
        kb_test::TempDir dir;
        kb_test::EnvOverride mode("KESTRUN_BROADCASTER_SECRETS", std::string("keyring-only"));
        auto keyring = std::make_shared<GateKeyring>();
        auto store = secrets::SecretStore::open_with(dir.path(), keyring);
        keyring->armed = true;
        std::thread a([&] { (void)store.get(secrets::kDeviceToken); });
        keyring->inside.wait();
        (void)store.get(secrets::kSourcePassword);
        keyring->go.count_down();
        a.join();
      },
      "SecretStore::get entered .* is inside SecretStore::get");
}

#else

TEST(UseCheck, ChecksAreEmptyWhenSwitchedOff) {
  static_assert(std::is_empty_v<util::SerialUseCheck>);
  static_assert(std::is_empty_v<util::OneThreadCheck>);
}

#endif

}  // namespace
