#pragma once
// The asynchronous run time: an Asio io_context with C++20 coroutines, run by
// a fixed number of named worker threads (or by the calling thread, in the
// current-thread form), with timers, tasks and a pool for blocking work.
//
// Threads. A multi-thread run time built with N workers named NAME starts
// exactly N threads NAME that run tasks and timers. Blocking work runs on
// further threads of the same NAME, started on demand (several blocking jobs
// never wait for each other) and ended after 10 s idle. The current-thread
// form has no workers: its tasks run on whichever thread is inside
// `block_on`; its blocking threads are named NAME as well.
//
// What blocks. `Task::join`/`join_for` and `Runtime::block_on` block the
// calling thread; destroying a `Runtime` blocks until its workers have ended
// (not its blocking jobs), except on one of its own threads, where it gives
// them up instead of joining itself (`util::wait_given_up` waits for workers
// given up, as a program about to exit must). Spawning, `shutdown_background`
// and dropping handles or tasks never block.
//
// What never runs on a worker. Anything that can wait for long: a file or
// keychain call, a DNS lookup, a blocking socket, a `Task::join` or a lock
// that someone holds across such a call. Offload it with `spawn_blocking` and
// await the task; a worker stuck in one holds up every task behind it, and a
// `join` on a worker of the same run time can wait for itself.
//
// g++ 12 destroys twice a temporary aggregate or capturing lambda built
// inside a co_await expression (`co_await f([x] { ... })`,
// `co_await g(Options{...})`): name such a value in a statement of its own,
// then co_await.
//
// Failures are values: a task that throws gives a `TaskError` with the
// exception's text, a task cut off by a shutdown gives "cancelled", and a
// spawn on a run time that is shut down (or gone) gives a failed task.

#include "runtime/queue.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::runtime {

inline constexpr const char* kShutDownText = "runtime is shut down";

namespace detail {

// A move-only `void()` job for the blocking pool.
class Job {
public:
  template <typename F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }

private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// What the run time's threads, handles and tasks share. The workers and
// blocking threads hold it while they run, so the io_context outlives every
// thread still inside it after a background shutdown; handles hold it weakly,
// so a task holding a handle keeps nothing alive.
class Shared : public std::enable_shared_from_this<Shared> {
public:
  explicit Shared(std::string thread_name, std::pair<Sender<Job>, Receiver<Job>> jobs = channel<Job>());
  ~Shared();

  const std::string name;
  const std::shared_ptr<Registry> registry;
  // Declared after the registry: destroying the io_context destroys the
  // frames of unfinished tasks, which still deregister themselves.
  asio::io_context io;

  // Queues a job for a blocking thread, starting one when none is idle.
  util::Result<void, std::string> submit_blocking(Job job);
  // Fails every live task with "cancelled", refuses new ones, stops the
  // io_context, drops the queued blocking jobs and lets idle blocking threads
  // end. Runs once.
  void shut_down();
  bool is_shut_down() const { return shut_down_.load(); }

  // Marks the calling thread as one of this run time's threads.
  void enter_thread();
  static void leave_thread();

private:
  void blocking_loop(Receiver<Job>& jobs);
  void drop_queued_jobs();

  // The blocking pool's queue. Both handles stay as built until the run time
  // is gone (so the queue never closes): sending on and copying them from
  // several threads at once only reads them.
  Sender<Job> jobs_tx_;
  Receiver<Job> jobs_rx_;
  // Blocking threads waiting for a job that no submitted job has claimed yet.
  // A thread ends after an idle spell only by taking one back, so every
  // queued job has a waiting thread counting on it.
  std::atomic<std::size_t> idle_{0};
  Event stopped_;

  std::atomic<bool> shut_down_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

// True when the calling thread is a worker or blocking thread of `shared`, or
// is inside its `block_on`.
bool on_thread_of(const Shared* shared);

// A task that threw is a fault worth reporting; one ended by a cancelled
// wait (the run time going away) is not.
void report_task_failure(const std::exception& e) noexcept;

template <typename R>
TaskResult<R> call_catching(auto& f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    report_task_failure(e);
    return util::err(TaskError{e.what()});
  } catch (...) {
    util::report_caught("blocking task", "unknown failure");
    return util::err(TaskError{"unknown failure"});
  }
}

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskCompletion<T>> done, asio::awaitable<T> body) {
  std::optional<TaskResult<T>> result;
  try {
    // Never run the body on the spawner's stack, even when it is a worker.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      result.emplace();
    } else {
      result.emplace(co_await std::move(body));
    }
  } catch (const std::exception& e) {
    report_task_failure(e);
    result.emplace(util::err(TaskError{e.what()}));
  } catch (...) {
    util::report_caught("task", "unknown failure");
    result.emplace(util::err(TaskError{"unknown failure"}));
  }
  done->complete(std::move(*result));
}

// Keeps the callable alive in the task's frame for as long as its coroutine runs.
template <typename T, typename F>
asio::awaitable<T> call_awaitable(F f) {
  if constexpr (std::is_void_v<T>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

template <typename T, typename F>
asio::awaitable<T> call_plain(F f) {
  if constexpr (std::is_void_v<T>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}

template <typename A>
struct AwaitableValue {
  static constexpr bool is_awaitable = false;
};
template <typename T, typename E>
struct AwaitableValue<asio::awaitable<T, E>> {
  static constexpr bool is_awaitable = true;
  using type = T;
};

}  // namespace detail

// A cheap handle to spawn work on a run time, copied freely and usable from
// any thread. It does not keep the run time alive: once that is shut down or
// gone, every spawn gives a task that has already failed.
class Handle {
public:
  Handle() = default;  // empty: every spawn fails

  // The run time of the calling thread, or an empty handle.
  static Handle current();

  // Runs `body` as a task on the workers.
  template <typename T>
  Task<T> spawn(asio::awaitable<T> body) const {
    Task<T> task;
    auto [shared, done] = start(task);
    if (!shared) return task;
    try {
      asio::co_spawn(shared->io, detail::run_task<T>(done, std::move(body)), asio::detached);
    } catch (const std::exception& e) {
      done->fail(e.what());
    }
    return task;
  }

  // Runs `f` as a task on the workers; `f` returns an awaitable (a coroutine
  // lambda, kept alive until its coroutine ends) or a plain value.
  template <typename F>
    requires std::invocable<F&>
  auto spawn(F f) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (detail::AwaitableValue<R>::is_awaitable) {
      using T = typename detail::AwaitableValue<R>::type;
      return spawn<T>(detail::call_awaitable<T>(std::move(f)));
    } else {
      return spawn<R>(detail::call_plain<R>(std::move(f)));
    }
  }

  // Runs `f` on a blocking thread; await the task from a coroutine with
  // `co_await task.async_join()`.
  template <typename F>
    requires std::invocable<F&>
  auto spawn_blocking(F f) const -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    Task<R> task;
    auto [shared, done] = start(task);
    if (!shared) return task;
    auto submitted = shared->submit_blocking(detail::Job([done = done, f = std::move(f)]() mutable {
      done->complete(detail::call_catching<R>(f));
    }));
    if (!submitted) done->fail(std::move(submitted).error());
    return task;
  }

private:
  friend class Runtime;
  explicit Handle(std::weak_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

  // A new task: its waiting side goes to `task`; its running side comes back
  // registered, with the run time to run on, or nothing when the run time is
  // shut down or gone (the task has then failed).
  template <typename T>
  std::pair<std::shared_ptr<detail::Shared>, std::shared_ptr<detail::TaskCompletion<T>>> start(Task<T>& task) const {
    auto [reply, waiting] = oneshot<TaskResult<T>>();
    task = Task<T>(std::move(waiting));
    auto done = std::make_shared<detail::TaskCompletion<T>>(std::move(reply));
    auto shared = shared_.lock();
    if (shared && shared->registry->add(done)) return {std::move(shared), std::move(done)};
    done->fail(kShutDownText);
    return {};
  }

  std::weak_ptr<detail::Shared> shared_;
};

class Runtime {
public:
  // `workers` threads named `thread_name` (at least one). When the system
  // refuses a thread, the result is its error text and nothing is left running.
  static util::Result<Runtime, std::string> multi_thread(std::size_t workers, std::string thread_name);
  // No workers: tasks run on the thread inside `block_on`. Blocking threads
  // are named `thread_name`.
  static util::Result<Runtime, std::string> current_thread(std::string thread_name);

  Runtime(Runtime&& other) noexcept = default;
  Runtime& operator=(Runtime&& other) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down as `shutdown_background` does, then waits for the workers,
  // unless it runs on one of them.
  ~Runtime();

  Handle handle() const { return Handle(shared_); }

  // Runs `body` as a task and blocks until it ends. In the current-thread
  // form the calling thread runs it and every other task meanwhile. Never
  // call it on one of this run time's threads.
  template <typename T>
  TaskResult<T> block_on(asio::awaitable<T> body) {
    auto task = handle().spawn(std::move(body));
    if (current_thread_) drive_until([&task] { return task.finished(); });
    return task.join();
  }

  // Cancels every task (their waiters fail with "cancelled" at once), stops
  // the workers without waiting for them (given up, see `util::give_up`) and
  // lets the blocking threads end after their current job. Later spawns fail.
  void shutdown_background();

private:
  Runtime(std::shared_ptr<detail::Shared> shared, bool current_thread)
      : shared_(std::move(shared)), current_thread_(current_thread) {}
  void drive_until(const std::function<bool()>& done);
  void release();

  std::shared_ptr<detail::Shared> shared_;
  std::vector<util::JoinHandle> workers_;
  bool current_thread_ = false;
};

// Timers for tasks. They throw (ending the task with a failure) only when
// the wait is cancelled.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace kestrun_broadcaster_core::runtime
