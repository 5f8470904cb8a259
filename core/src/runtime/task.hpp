#pragma once
// Tasks of the asynchronous run time (runtime/runtime.hpp): a `Task<T>` is the
// waiting side of one task, the receiver of a one-shot reply whose sender the
// running task holds. Waiting never cancels the task: a timed-out wait, or a
// waiter that goes away, leaves it running to its end.

#include "runtime/async.hpp"
#include "runtime/oneshot.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

class Registry;

// The running side of a task, as the registry sees it.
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
// once. Holds them weakly: a task nothing runs any more is gone.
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

// Held by whatever runs the task (its coroutine, its blocking job). Should
// that go away without an end (the run time dropped it), the reply's sender
// goes with it and the waiter learns "cancelled".
template <typename T>
class TaskCompletion final : public TaskStateBase {
public:
  explicit TaskCompletion(OneshotSender<TaskResult<T>> reply) : reply_(std::move(reply)) {}

  // The first completion wins: a task finishing after the shutdown already
  // failed it keeps "cancelled". Only the winner touches the sender.
  void complete(TaskResult<T> result) {
    if (done_.exchange(true)) return;
    // Fails only when nobody waits any more; the result then goes here.
    (void)reply_.send(std::move(result));
    deregister();
  }

  void fail(std::string description) override { complete(util::err(TaskError{std::move(description)})); }

private:
  std::atomic<bool> done_{false};
  OneshotSender<TaskResult<T>> reply_;
};

}  // namespace detail

// The waiting side of a task. Move-only; one owner waits on it at a time and
// takes the result once, after which the task is no longer `valid`. Dropping
// it detaches the task, which runs on.
template <typename T>
class Task {
public:
  Task() = default;
  explicit Task(OneshotReceiver<TaskResult<T>> reply) : reply_(std::move(reply)) {}
  Task(Task&& o) noexcept : reply_(std::exchange(o.reply_, std::nullopt)) {}
  Task& operator=(Task&& o) noexcept {
    reply_ = std::exchange(o.reply_, std::nullopt);
    return *this;
  }

  // The result has not been taken yet.
  bool valid() const { return reply_.has_value(); }
  // The result is there to take: `join` would return at once.
  bool finished() const { return reply_ && reply_->is_ready(); }

  // Blocks the calling thread until the task has ended. Never call it on a
  // worker of the task's own run time: await `async_join` there.
  TaskResult<T> join() {
    if (!reply_) return no_task();
    return take(reply_->recv());
  }

  // As join, but gives up after `limit` (std::nullopt); the task runs on and
  // can be waited for again.
  std::optional<TaskResult<T>> join_for(std::chrono::milliseconds limit) {
    if (!reply_) return no_task();
    auto r = reply_->recv_for(limit);
    if (!r && r.error() == RecvError::Timeout) return std::nullopt;
    return take(std::move(r));
  }

  // Awaits the task from a coroutine on any executor (of this run time,
  // another one, or a foreign one): the calling coroutine resumes on its own
  // executor. The task must outlive the wait; a waiter that goes away leaves
  // the task running.
  asio::awaitable<TaskResult<T>> async_join() {
    if (!reply_) co_return no_task();
    auto r = co_await async_recv(*reply_);
    co_return take(std::move(r));
  }

  // As `async_join`, but gives up at `due` (std::nullopt): the task runs on
  // and can be awaited again. A result there when the time is up still wins.
  asio::awaitable<std::optional<TaskResult<T>>> async_join_until(Clock::time_point due) {
    if (!reply_) co_return no_task();
    auto r = co_await async_recv(*reply_, due);
    if (!r && r.error() == RecvError::Timeout) co_return std::nullopt;
    co_return take(std::move(r));
  }

private:
  static TaskResult<T> no_task() { return util::err(TaskError{"no task"}); }

  // A sender gone without a result: the run time dropped the task unfinished.
  TaskResult<T> take(util::Result<TaskResult<T>, RecvError> r) {
    reply_.reset();
    if (!r) return util::err(TaskError{"cancelled"});
    return std::move(r).value();
  }

  std::optional<OneshotReceiver<TaskResult<T>>> reply_;
};

}  // namespace kestrun_broadcaster_core::runtime
