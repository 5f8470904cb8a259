#pragma once
// Tasks of the asynchronous run time (runtime/runtime.hpp): a `Task<T>` is the
// waiting side of one task. Waiting never cancels the task: a timed-out wait,
// or a waiter that goes away, leaves it running to its end.

#include "util/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kestrun_broadcaster_core::runtime {

// Why a task gave no result: the text of the exception that ended it,
// "cancelled" when the run time was shut down under it, or why it could not
// be started at all.
struct TaskError {
  std::string description;
  bool operator==(const TaskError&) const = default;
};

template <typename T>
using TaskResult = util::Result<T, TaskError>;

namespace detail {

// A reference that keeps the calling thread's run time (its io_context)
// alive, or empty when the calling thread belongs to no run time. A waiter
// from another run time holds it until its result has been handed over, so
// that the hand-over never posts to a destroyed context.
std::shared_ptr<void> current_keepalive();

class Registry;

class TaskStateBase {
public:
  TaskStateBase() = default;
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;
  virtual ~TaskStateBase() = default;

  // Ends the task with a failure unless it has already ended.
  virtual void fail(std::string description) = 0;

  // Set once, before the task starts running.
  void attach(std::weak_ptr<Registry> registry, std::uint64_t id) {
    registry_ = std::move(registry);
    id_ = id;
  }

protected:
  void deregister();

private:
  std::weak_ptr<Registry> registry_;
  std::uint64_t id_ = 0;
};

// The live tasks of one run time, so that a shutdown can fail all of them at
// once. Holds them weakly: a task nobody waits for and nothing runs is gone.
class Registry : public std::enable_shared_from_this<Registry> {
public:
  // False once the run time is shut down.
  bool add(const std::shared_ptr<TaskStateBase>& task);
  void remove(std::uint64_t id);
  // Refuses new tasks and fails every live one with `description`.
  void close(const std::string& description);

private:
  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskStateBase>> live_;
};

template <typename T>
class TaskState final : public TaskStateBase {
public:
  // The first completion wins: a task finishing after the shutdown already
  // failed it keeps "cancelled".
  void complete(TaskResult<T> result) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (done_) return;
      done_ = true;
      if (waiter_) {
        waiter = std::move(waiter_);
        taken_ = true;
      }
      if (!waiter) result_.emplace(std::move(result));
    }
    cv_.notify_all();
    if (waiter) waiter->deliver(std::move(result));
    deregister();
  }

  void fail(std::string description) override {
    complete(util::err(TaskError{std::move(description)}));
  }

  bool finished() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return done_;
  }

  // Blocks until the task has ended; the result can be taken once.
  TaskResult<T> take() {
    std::unique_lock<std::mutex> guard(mutex_);
    cv_.wait(guard, [&] { return done_; });
    return take_locked();
  }

  std::optional<TaskResult<T>> take_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!cv_.wait_for(guard, limit, [&] { return done_; })) return std::nullopt;
    return take_locked();
  }

  // Hands the result to `handler` through the handler's own executor.
  template <typename Handler>
  void on_done(Handler handler) {
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    std::unique_ptr<Waiter> waiter = std::make_unique<WaiterImpl<Handler, decltype(ex)>>(
        current_keepalive(), std::move(ex), std::move(handler));
    std::optional<TaskResult<T>> ready;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!done_) {
        // A previous waiter (one whose coroutine went away) is destroyed
        // outside the lock: its handler's destructor posts to its executor.
        std::swap(waiter_, waiter);
      } else {
        ready.emplace(take_locked());
      }
    }
    if (ready) waiter->deliver(std::move(*ready));
  }

private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void deliver(TaskResult<T> result) = 0;
  };

  template <typename Handler, typename Executor>
  struct WaiterImpl final : Waiter {
    WaiterImpl(std::shared_ptr<void> k, Executor e, Handler h)
        : keep(std::move(k)), ex(std::move(e)), handler(std::move(h)) {}
    void deliver(TaskResult<T> result) override {
      asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    // Declared first, so destroyed last: the handler's destructor may still
    // post to its executor.
    std::shared_ptr<void> keep;
    Executor ex;
    Handler handler;
  };

  TaskResult<T> take_locked() {
    if (taken_ || !result_) return util::err(TaskError{"task result already taken"});
    taken_ = true;
    TaskResult<T> r = std::move(*result_);
    result_.reset();
    return r;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool taken_ = false;
  std::optional<TaskResult<T>> result_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace detail

// The waiting side of a task. Move-only; one owner waits on it at a time and
// takes the result once. Dropping it detaches the task, which runs on.
template <typename T>
class Task {
public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() = default;

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->finished(); }

  // Blocks the calling thread until the task has ended. Never call it on a
  // worker of the task's own run time: await `async_join` there.
  TaskResult<T> join() {
    if (!state_) return util::err(TaskError{"no task"});
    return state_->take();
  }

  // As join, but gives up after `limit` (std::nullopt); the task runs on and
  // can be waited for again.
  std::optional<TaskResult<T>> join_for(std::chrono::milliseconds limit) {
    if (!state_) return TaskResult<T>(util::err(TaskError{"no task"}));
    return state_->take_for(limit);
  }

  // Awaits the task from a coroutine on any executor: the calling coroutine
  // resumes on its own executor. When that executor belongs to one of our run
  // times, the wait keeps it alive until the result is handed over; a
  // foreign executor must outlive the wait.
  asio::awaitable<TaskResult<T>> async_join() {
    // Not a coroutine itself: the initiation below is built outside any
    // co_await expression (see the note on g++ 12 in runtime.hpp).
    if (!state_) return no_task();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(TaskResult<T>)>(
        Initiation{state_}, asio::use_awaitable);
  }

private:
  struct Initiation {
    std::shared_ptr<detail::TaskState<T>> state;
    template <typename Handler>
    void operator()(Handler handler) const {
      state->on_done(std::move(handler));
    }
  };

  static asio::awaitable<TaskResult<T>> no_task() { co_return util::err(TaskError{"no task"}); }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace kestrun_broadcaster_core::runtime
