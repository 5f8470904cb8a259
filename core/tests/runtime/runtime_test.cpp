// The asynchronous run time: its threads, tasks, failures, shutdown and the
// blocking pool. Waits are bounded generously and never timed for speed, so
// the tests hold on a loaded 2-core machine.

#include "runtime/runtime.hpp"

#include "runtime/runtime_testing.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace rt = kestrun_broadcaster_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 30s;  // bound of every wait that should succeed

// Thread ids of this process whose name is `name`.
std::set<pid_t> threads_named(const std::string& name) {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

std::string own_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);  // poll interval
  }
  return true;
}

rt::Runtime make(std::size_t workers, const std::string& name) {
  auto built = rt::Runtime::multi_thread(workers, name);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  return std::move(built).value();
}

struct Seen {
  pid_t tid;
  std::string name;
};

// A gate that blocking jobs wait behind and a count of those that arrived.
struct Gate {
  std::atomic<int> arrived{0};
  std::latch open{1};
  void pass() {
    arrived.fetch_add(1);
    open.wait();
  }
};

}  // namespace

TEST(Runtime, StartsExactlyTheWorkersAskedForAndBlockingThreadsOfTheSameName) {
  for (std::size_t n : {1U, 2U, 3U}) {
    SCOPED_TRACE(n);
    const std::string name = "rt-workers-" + std::to_string(n);
    auto runtime = make(n, name);
    const auto workers = threads_named(name);
    ASSERT_EQ(workers.size(), n);  // counted before any blocking job exists

    auto handle = runtime.handle();
    for (int i = 0; i < 10; ++i) {
      auto seen = handle.spawn([] { return Seen{gettid(), own_name()}; }).join();
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->name, name);
      EXPECT_TRUE(workers.contains(seen->tid));
    }

    // n + 1 blocking jobs at once: each needs a thread of its own.
    auto gate = std::make_shared<Gate>();
    std::vector<rt::Task<Seen>> jobs;
    for (std::size_t i = 0; i < n + 1; ++i) {
      jobs.push_back(handle.spawn_blocking([gate] {
        Seen s{gettid(), own_name()};
        gate->pass();
        return s;
      }));
    }
    ASSERT_TRUE(wait_until([&] { return gate->arrived.load() == static_cast<int>(n + 1); }));
    EXPECT_EQ(threads_named(name).size(), n + (n + 1));
    gate->open.count_down();
    std::set<pid_t> blocking;
    for (auto& job : jobs) {
      auto seen = job.join();
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->name, name);
      EXPECT_FALSE(workers.contains(seen->tid));
      blocking.insert(seen->tid);
    }
    EXPECT_EQ(blocking.size(), n + 1);
  }
}

TEST(Runtime, RefusesToBuildWithoutWorkers) {
  auto built = rt::Runtime::multi_thread(0, "rt-none");
  ASSERT_FALSE(built.has_value());
  EXPECT_FALSE(built.error().empty());
}

TEST(Runtime, AFailingTaskGivesItsDescriptionAndOnlyEndsItself) {
  auto runtime = make(2, "rt-fail");
  auto handle = runtime.handle();
  struct Case {
    const char* what;
    std::function<rt::Task<int>()> start;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"coroutine",
       [&] {
         return handle.spawn([]() -> asio::awaitable<int> {
           co_await rt::sleep_for(1ms);  // fails after a suspension, not at once
           throw std::runtime_error("coroutine broke");
         });
       },
       "coroutine broke"},
      {"plain callable", [&] { return handle.spawn([]() -> int { throw std::logic_error("plain broke"); }); },
       "plain broke"},
      {"blocking job",
       [&] { return handle.spawn_blocking([]() -> int { throw std::runtime_error("blocking broke"); }); },
       "blocking broke"},
      {"not an exception class", [&] { return handle.spawn([]() -> int { throw 7; }); }, "unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.start().join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description, c.description);
  }
  auto after = handle.spawn([] { return 3; }).join();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 3);
}

TEST(Runtime, ShutdownCancelsTasksFailsWaitersAtOnceAndWaitsForNoThread) {
  auto runtime = make(2, "rt-shutdown");
  auto handle = runtime.handle();
  auto witness = std::make_shared<int>(0);
  std::atomic<bool> sleeping{false};
  auto sleeper = handle.spawn([witness, &sleeping]() -> asio::awaitable<int> {
    auto held = witness;
    sleeping = true;
    co_await rt::sleep_for(1h);  // never ends by itself: only the shutdown ends it
    co_return *held;
  });
  auto gate = std::make_shared<Gate>();
  auto blocked_job = handle.spawn_blocking([gate] { gate->pass(); });
  // A worker stuck in a blocking call (what a task must never do): the
  // shutdown must not wait for it either.
  auto blocked_worker = handle.spawn([gate] { gate->pass(); });
  ASSERT_TRUE(wait_until([&] { return sleeping.load() && gate->arrived.load() == 2; }));

  std::optional<rt::TaskResult<int>> seen_by_waiter;
  std::thread waiter([&] { seen_by_waiter = sleeper.join_for(kPatience); });

  runtime.shutdown_background();
  waiter.join();
  ASSERT_TRUE(seen_by_waiter.has_value());
  ASSERT_FALSE(seen_by_waiter->has_value());
  EXPECT_EQ(seen_by_waiter->error().description, "cancelled");
  for (auto* task : {&blocked_job, &blocked_worker}) {
    auto r = task->join_for(kPatience);  // answered although the job still runs
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().description, "cancelled");
  }
  EXPECT_EQ(gate->arrived.load(), 2);

  gate->open.count_down();
  { auto gone = std::move(runtime); }
  // Once its threads have left, the sleeping task's frame is destroyed.
  EXPECT_TRUE(wait_until([&] { return witness.use_count() == 1; }));
}

TEST(Runtime, AWaiterThatGivesUpLeavesTheTaskRunning) {
  auto runtime = make(2, "rt-waiter");
  auto handle = runtime.handle();
  struct Flags {
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
  };
  auto flags = std::make_shared<Flags>();
  auto body = [flags]() -> asio::awaitable<int> {
    while (!flags->go) co_await rt::sleep_for(1ms);  // poll interval
    flags->done.fetch_add(1);
    co_return 5;
  };

  {  // a timed wait that runs out, then the handle is dropped
    auto task = handle.spawn(body);
    EXPECT_FALSE(task.join_for(20ms).has_value());
  }
  std::weak_ptr<rt::Task<int>> held_by_gone_waiter;
  {  // an awaiting coroutine whose whole run time goes away
    auto other = make(1, "rt-waiter-b");
    auto awaited = std::make_shared<rt::Task<int>>(handle.spawn(body));
    held_by_gone_waiter = awaited;
    std::atomic<bool> awaiting{false};
    other.handle().spawn([awaited, &awaiting]() -> asio::awaitable<int> {
      awaiting = true;
      auto r = co_await awaited->async_join();
      co_return r.value_or(-1);
    });
    ASSERT_TRUE(wait_until([&] { return awaiting.load(); }));
  }
  {  // a timed wait that runs out, then the task is waited for again
    auto task = handle.spawn(body);
    EXPECT_FALSE(task.join_for(20ms).has_value());
    flags->go = true;
    auto r = task.join_for(kPatience);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 5);
  }
  EXPECT_TRUE(wait_until([&] { return flags->done.load() == 3; }));
  // The gone waiter's coroutine went with its run time.
  EXPECT_TRUE(wait_until([&] { return held_by_gone_waiter.expired(); }));
}

TEST(Runtime, ASpawnAfterShutdownGivesAFailedTask) {
  std::optional<rt::Runtime> runtime(make(1, "rt-late"));
  auto handle = runtime->handle();
  runtime->shutdown_background();
  auto check = [](rt::TaskResult<int> r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().description, rt::kShutDownText);
  };
  check(handle.spawn([] { return 1; }).join());
  check(handle.spawn([]() -> asio::awaitable<int> { co_return 1; }).join());
  check(handle.spawn_blocking([] { return 1; }).join());
  runtime.reset();
  check(handle.spawn([] { return 1; }).join());
  check(rt::Handle().spawn_blocking([] { return 1; }).join());
}

TEST(Runtime, BlockingJobsNeitherWaitForEachOtherNorStarveTheWorkers) {
  auto runtime = make(2, "rt-starve");
  auto handle = runtime.handle();
  auto gate = std::make_shared<Gate>();
  std::vector<rt::Task<void>> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(handle.spawn_blocking([gate] { gate->pass(); }));
  ASSERT_TRUE(wait_until([&] { return gate->arrived.load() == 6; }));

  // Every job still holds its thread; the workers are free.
  auto worker = handle.spawn([handle]() -> asio::awaitable<pid_t> {
    co_await rt::sleep_for(1ms);  // a timer still fires while every job holds a thread
    // Offloading from a task, as tasks do: awaited without blocking the worker.
    auto job = co_await handle.spawn_blocking([] { return gettid(); }).async_join();
    EXPECT_NE(job.value_or(gettid()), gettid());
    co_return gettid();
  });
  auto r = worker.join_for(kPatience);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(gate->arrived.load(), 6);

  gate->open.count_down();
  for (auto& job : jobs) EXPECT_TRUE(job.join().has_value());
}

TEST(Runtime, BlockingThreadsEndingJustAsJobsArriveLeaveNoJobWaiting) {
  // Idle threads end almost at once, so submissions keep meeting threads that
  // are just ending; a job that no thread takes would time its join out.
  rt::BlockingKeepAliveForTesting keep_alive(1ms);
  auto runtime = make(1, "rt-ending");
  auto handle = runtime.handle();
  auto submit = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      auto r = handle.spawn_blocking([i] { return i; }).join_for(kPatience);
      ASSERT_TRUE(r.has_value()) << "job " << i << " was left waiting";
      ASSERT_EQ(r->value_or(-1), i);
      // Pacing: lets idle threads reach their end between some submissions.
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + i % 1500));  // pacing (see above)
    }
  };
  std::thread other([&] { submit(1500); });
  submit(1500);
  other.join();
  // Every blocking thread ends once idle: none is left counting on a job.
  EXPECT_TRUE(wait_until([] { return threads_named("rt-ending").size() == 1; }));
}

TEST(Runtime, ATaskEndingAsItsWaitersRunTimeIsDestroyedHarmsNeither) {
  // Without care, the waiter's wake-up touches a timer of the dying context
  // while it tears its timers down (ThreadSanitizer tells).
  auto a = make(1, "rt-end-a");
  for (int i = 0; i < 300; ++i) {
    auto gate = std::make_shared<Gate>();
    auto task = std::make_shared<rt::Task<int>>(a.handle().spawn_blocking([gate] {
      gate->pass();
      return 1;
    }));
    std::optional<rt::Runtime> b(make(1, "rt-end-b"));
    std::atomic<bool> awaiting{false};
    b->handle().spawn([task, &awaiting]() -> asio::awaitable<int> {
      awaiting = true;
      auto r = co_await task->async_join();
      co_return r.value_or(-1);
    });
    ASSERT_TRUE(wait_until([&] { return awaiting.load() && gate->arrived.load() == 1; }));
    std::thread finish([gate] { gate->open.count_down(); });
    b.reset();
    finish.join();
  }
  EXPECT_EQ(a.handle().spawn([] { return 2; }).join().value_or(-1), 2);
}

TEST(Runtime, ATaskIsAwaitedFromAnotherRunTime) {
  auto a = make(1, "rt-first");
  auto b = make(1, "rt-second");
  auto a_handle = a.handle();
  auto waited = b.handle().spawn([a_handle]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto r = co_await a_handle
                 .spawn([]() -> asio::awaitable<std::string> {
                   co_await rt::sleep_for(1ms);  // the waiter is suspended before the end
                   co_return own_name();
                 })
                 .async_join();
    co_return std::pair{r.value_or("failed"), own_name()};
  });
  auto r = waited.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "rt-first");    // the body ran on its own run time
  EXPECT_EQ(r->second, "rt-second");  // the waiter resumed on its own

  // A failure travels the same way.
  auto failed = b.handle().spawn([a_handle]() -> asio::awaitable<std::string> {
    auto inner = co_await a_handle.spawn([]() -> int { throw std::runtime_error("far away"); }).async_join();
    co_return inner ? std::string("no failure") : inner.error().description;
  });
  EXPECT_EQ(failed.join().value_or(""), "far away");
}

TEST(Runtime, CurrentThreadFormRunsItsTasksOnTheCallingThread) {
  auto built = rt::Runtime::current_thread("rt-current");
  ASSERT_TRUE(built.has_value());
  auto& local = *built;
  auto handle = local.handle();

  // Spawned from another thread before anyone drives the run time.
  rt::Task<pid_t> early;
  std::thread([&] { early = handle.spawn([] { return gettid(); }); }).join();

  auto r = local.block_on([](rt::Task<pid_t>& first, rt::Handle h) -> asio::awaitable<std::vector<std::string>> {
    auto tid = co_await first.async_join();
    co_await rt::sleep_until(std::chrono::steady_clock::now() - 1s);  // already due: fires at once
    co_await rt::sleep_for(1ms);  // a timer of the current-thread form fires
    auto blocking = co_await h.spawn_blocking([] { return std::to_string(gettid()) + " " + own_name(); }).async_join();
    co_return std::vector<std::string>{std::to_string(tid.value_or(-1)), std::to_string(gettid()),
                                       blocking.value_or("failed")};
  }(early, handle));
  ASSERT_TRUE(r.has_value());
  const std::string me = std::to_string(gettid());
  EXPECT_EQ((*r)[0], me);
  EXPECT_EQ((*r)[1], me);
  EXPECT_NE((*r)[2].substr(0, (*r)[2].find(' ')), me);
  EXPECT_EQ((*r)[2].substr((*r)[2].find(' ') + 1), "rt-current");
}

TEST(Runtime, SleepsLastAtLeastTheirTime) {
  auto runtime = make(1, "rt-sleep");
  auto r = runtime.block_on([]() -> asio::awaitable<std::chrono::steady_clock::duration> {
    const auto start = std::chrono::steady_clock::now();
    co_await rt::sleep_for(30ms);  // the timer under test: a lower bound only
    co_await rt::sleep_until(start + 60ms);  // the timer under test
    co_return std::chrono::steady_clock::now() - start;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(*r, 60ms);
}

TEST(Runtime, ReleasedFromOneOfItsOwnThreadsItJoinsNothing) {
  for (bool from_blocking : {false, true}) {
    SCOPED_TRACE(from_blocking ? "blocking thread" : "worker");
    auto built = rt::Runtime::multi_thread(2, "rt-self");
    ASSERT_TRUE(built.has_value());
    auto holder = std::make_shared<std::optional<rt::Runtime>>(std::move(built).value());
    auto handle = (*holder)->handle();
    auto released = std::make_shared<std::atomic<bool>>(false);
    // A task that never ends: its frame goes with the run time's last clean-up.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> sentinel = token;
    (void)handle.spawn([](std::shared_ptr<int> held) -> asio::awaitable<void> {
      co_await rt::sleep_for(1h);
      (void)held;
    }(std::move(token)));
    auto release = [holder, released]() mutable {
      holder->reset();  // the last reference to the run time goes here
      *released = true;
    };
    if (from_blocking) {
      handle.spawn_blocking(std::move(release));
    } else {
      handle.spawn(std::move(release));
    }
    holder.reset();
    EXPECT_TRUE(wait_until([&] { return released->load(); }));
    if (!from_blocking) {
      // The workers are counted as given up until they end, so whoever is
      // about to exit can wait for the run time's last clean-up.
      EXPECT_TRUE(kestrun_broadcaster_core::util::wait_given_up(60s));
      EXPECT_TRUE(sentinel.expired());
    }
    EXPECT_TRUE(wait_until([&] { return threads_named("rt-self").empty(); }));
  }
}

TEST(Runtime, CurrentThreadFormStopsWhenShutDownFromAnotherThread) {
  auto built = rt::Runtime::current_thread("rt-cur-stop");
  ASSERT_TRUE(built.has_value());
  auto& local = *built;
  std::atomic<bool> running{false};
  std::thread stopper([&] {
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
    local.shutdown_background();
  });
  auto r = local.block_on([](std::atomic<bool>& flag) -> asio::awaitable<int> {
    flag = true;
    co_await rt::sleep_for(1h);  // never ends by itself: only the shutdown ends it
    co_return 1;
  }(running));
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description, "cancelled");
}

TEST(Runtime, HandleCurrentIsTheRunTimeOfTheCallingThread) {
  auto runtime = make(1, "rt-current-h");
  auto from_worker = runtime.handle().spawn([]() -> asio::awaitable<std::string> {
    auto inner = co_await rt::Handle::current().spawn([] { return own_name(); }).async_join();
    co_return inner.value_or("failed");
  });
  EXPECT_EQ(from_worker.join().value_or(""), "rt-current-h");
  auto from_blocking = runtime.handle().spawn_blocking([] {
    return rt::Handle::current().spawn([] { return own_name(); }).join().value_or("failed");
  });
  EXPECT_EQ(from_blocking.join().value_or(""), "rt-current-h");
  // This thread belongs to no run time.
  EXPECT_FALSE(rt::Handle::current().spawn([] { return 1; }).join().has_value());
}
