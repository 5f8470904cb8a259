#include "runtime/runtime.hpp"

#include "runtime/runtime_testing.hpp"

#include "log/log.hpp"
#include "util/lock.hpp"

#include <asio/error.hpp>

#include <latch>
#include <system_error>

namespace kestrun_broadcaster_core::runtime {
namespace {

const log::Target LOG{"kestrun_broadcaster_core::runtime"};

// How long an idle blocking thread waits for another job before it ends
// (10 s; a test may shorten it).
std::atomic<long long> g_blocking_keep_alive_ms{10'000};

// The run time whose thread this is (worker, blocking thread, or a thread
// inside `block_on`). The thread holds a strong reference meanwhile.
thread_local detail::Shared* t_current = nullptr;

// Runs the io_context until it is stopped; a handler that throws is logged
// and the loop goes on, so one bad handler never takes a worker away.
void run_io(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      LOG.error("runtime handler failed: {}", e.what());
      util::report_caught("runtime handler", e.what());
    } catch (...) {
      LOG.error("runtime handler failed");
      util::report_caught("runtime handler", "unknown exception");
    }
  }
}

// Takes one from `count` unless it is zero.
bool take_one(std::atomic<std::size_t>& count) {
  std::size_t n = count.load();
  while (n > 0) {
    if (count.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

bool on_thread_of(const Shared* shared) { return shared != nullptr && t_current == shared; }

void report_task_failure(const std::exception& e) noexcept {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e);
      system && system->code() == asio::error::operation_aborted) {
    return;
  }
  util::report_caught("task", e.what());
}

void TaskStateBase::deregister() {
  if (auto registry = registry_.lock()) registry->remove(id_);
}

bool Registry::add(const std::shared_ptr<TaskStateBase>& task) {
  auto guard = util::lock(mutex_);
  if (closed_) return false;
  const std::uint64_t id = next_id_++;
  task->attach(weak_from_this(), id);
  live_.emplace(id, task);
  return true;
}

void Registry::remove(std::uint64_t id) {
  auto guard = util::lock(mutex_);
  live_.erase(id);
}

void Registry::close(const std::string& description) {
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskStateBase>> live;
  {
    auto guard = util::lock(mutex_);
    closed_ = true;
    live.swap(live_);
  }
  for (auto& [id, weak] : live) {
    if (auto task = weak.lock()) task->fail(description);
  }
}

Shared::Shared(std::string thread_name, std::pair<Sender<Job>, Receiver<Job>> jobs)
    : name(std::move(thread_name)),
      registry(std::make_shared<Registry>()),
      jobs_tx_(std::move(jobs.first)),
      jobs_rx_(std::move(jobs.second)) {
  work_.emplace(io.get_executor());
}

Shared::~Shared() = default;

void Shared::enter_thread() { t_current = this; }
void Shared::leave_thread() { t_current = nullptr; }

util::Result<void, std::string> Shared::submit_blocking(Job job) {
  if (is_shut_down()) return util::err(std::string(kShutDownText));
  // A waiting thread is claimed for the job, or a new thread started for it
  // (before the job is queued, so a refused thread leaves nothing behind):
  // a job never waits behind a long one.
  if (!take_one(idle_)) {
    auto thread = util::spawn(name, [self = shared_from_this(), jobs = jobs_rx_]() mutable {
      self->enter_thread();
      self->blocking_loop(jobs);
      leave_thread();
      self.reset();
    });
    if (!thread) return util::err(std::move(thread).error());
    thread->detach();
  }
  (void)jobs_tx_.send(std::move(job));  // never fails: `jobs_rx_` keeps the queue open
  // A shutdown that emptied the queue before this send did not see the job.
  if (is_shut_down()) drop_queued_jobs();
  return {};
}

void Shared::blocking_loop(Receiver<Job>& jobs) {
  // A new thread is not idle: the job it was started for is on its way.
  for (;;) {
    Recv<Receiver<Job>> next(jobs);
    Signalled stop(stopped_);
    auto idle_end = Deadline::after(std::chrono::milliseconds(g_blocking_keep_alive_ms.load()));
    const std::size_t fired = wait_any(next, stop, idle_end);
    if (fired == 0) {
      {
        auto job = next.take();
        // A job taken as the run time shut down never starts.
        if (!job || is_shut_down()) return;
        (*job)();
      }  // its captures go before the thread counts as idle again
      idle_.fetch_add(1);
    } else if (fired == 1 || is_shut_down() || take_one(idle_)) {
      return;
    }
    // Otherwise a job has claimed a waiting thread since the idle spell
    // began: it is on its way, and this thread waits for it.
  }
}

void Shared::drop_queued_jobs() {
  auto jobs = jobs_rx_;
  while (jobs.try_recv()) {
  }
}

void Shared::shut_down() {
  if (shut_down_.exchange(true)) return;
  registry->close("cancelled");
  stopped_.set();
  drop_queued_jobs();
  work_.reset();
  io.stop();
}

}  // namespace detail

BlockingKeepAliveForTesting::BlockingKeepAliveForTesting(std::chrono::milliseconds idle)
    : previous_ms_(g_blocking_keep_alive_ms.exchange(idle.count())) {}

BlockingKeepAliveForTesting::~BlockingKeepAliveForTesting() { g_blocking_keep_alive_ms.store(previous_ms_); }

Handle Handle::current() {
  if (t_current == nullptr) return Handle();
  return Handle(t_current->weak_from_this());
}

util::Result<Runtime, std::string> Runtime::multi_thread(std::size_t workers, std::string thread_name) {
  if (workers == 0) return util::err(std::string("a runtime needs at least one worker"));
  std::shared_ptr<detail::Shared> shared;
  try {
    shared = std::make_shared<detail::Shared>(std::move(thread_name));
  } catch (const std::exception& e) {
    return util::err(std::string(e.what()));
  }
  Runtime rt(shared, false);
  // Build returns once every worker runs and carries its name.
  std::latch started(static_cast<std::ptrdiff_t>(workers));
  for (std::size_t i = 0; i < workers; ++i) {
    auto thread = util::spawn(shared->name, [s = shared, &started]() mutable {
      s->enter_thread();
      started.count_down();
      run_io(s->io);
      detail::Shared::leave_thread();
      s.reset();
    });
    if (!thread) {
      // The started workers end at once; they are joined here, while the
      // latch they count down still exists.
      rt.release();
      return util::err(std::move(thread).error());
    }
    rt.workers_.push_back(std::move(thread).value());
  }
  started.wait();
  return rt;
}

util::Result<Runtime, std::string> Runtime::current_thread(std::string thread_name) {
  try {
    return Runtime(std::make_shared<detail::Shared>(std::move(thread_name)), true);
  } catch (const std::exception& e) {
    return util::err(std::string(e.what()));
  }
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    workers_ = std::move(other.workers_);
    current_thread_ = other.current_thread_;
  }
  return *this;
}

Runtime::~Runtime() { release(); }

void Runtime::release() {
  if (!shared_) return;
  shared_->shut_down();
  const bool own_thread = detail::on_thread_of(shared_.get());
  for (auto& worker : workers_) {
    if (own_thread) {
      // Counted until it ends, so a process can wait for its last clean-up.
      util::give_up(std::move(worker));
    } else {
      worker.join();
    }
  }
  workers_.clear();
  shared_.reset();
}

void Runtime::shutdown_background() {
  if (!shared_) return;
  shared_->shut_down();
  for (auto& worker : workers_) util::give_up(std::move(worker));
  workers_.clear();
}

void Runtime::drive_until(const std::function<bool()>& done) {
  auto shared = shared_;  // lives on even if a task drops this run time
  if (!shared) return;
  detail::Shared* previous = t_current;
  shared->enter_thread();
  while (!done() && !shared->io.stopped()) {
    try {
      shared->io.run_one();
    } catch (const std::exception& e) {
      LOG.error("runtime handler failed: {}", e.what());
    } catch (...) {
      LOG.error("runtime handler failed");
    }
  }
  t_current = previous;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kestrun_broadcaster_core::runtime
