#include "util/thread.hpp"

#include "log/log.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>
#include <system_error>

namespace kestrun_broadcaster_core::util {
namespace {
const log::Target LOG{"kestrun_broadcaster_core::util"};

// The end marks of threads given up by join_timeout. Never freed, so a
// given-up thread may outlive every static object of the program.
struct GivenUp {
  std::mutex lock;
  std::vector<std::shared_future<void>> done;

  // Forgets the threads that have finished; the caller holds `lock`.
  void prune() {
    std::erase_if(done, [](const std::shared_future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
};

GivenUp& given_up() {
  static GivenUp* g = new GivenUp();
  return *g;
}

std::atomic<void (*)() noexcept> g_on_start{nullptr};
std::atomic<void (*)(std::string_view, std::string_view) noexcept> g_on_caught{nullptr};
}  // namespace

void set_thread_hooks(ThreadHooks hooks) {
  g_on_start.store(hooks.on_start);
  g_on_caught.store(hooks.on_caught);
}

void report_caught(std::string_view where, std::string_view what) noexcept {
  if (auto hook = g_on_caught.load()) hook(where, what);
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool JoinHandle::finished() const {
  return done_.valid() && done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void JoinHandle::join() {
  if (thread_.joinable()) thread_.join();
}

void JoinHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

bool JoinHandle::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (done_.valid() && done_.wait_for(limit) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

Result<JoinHandle, std::string> spawn(std::string name, std::function<void()> body) {
  std::promise<void> done;
  JoinHandle h;
  h.done_ = done.get_future().share();
  try {
    h.thread_ = std::thread([name = std::move(name), body = std::move(body), done = std::move(done)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      if (auto hook = g_on_start.load()) hook();
      {
        // The body's captures go before the end is announced: whoever waits
        // for it may then free what they pointed at.
        auto run = std::move(body);
        try {
          run();
        } catch (const std::exception& e) {
          LOG.error("thread ended abnormally: {} thread={}", e.what(), name);
          report_caught(name, e.what());
        } catch (...) {
          LOG.error("thread ended abnormally thread={}", name);
          report_caught(name, "unknown exception");
        }
      }
      done.set_value();
    });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  return h;
}

bool join_timeout(JoinHandle handle, std::chrono::milliseconds limit) {
  if (handle.join_for(limit)) return true;
  if (handle.done_.valid()) {
    auto& g = given_up();
    std::lock_guard guard(g.lock);
    g.prune();
    g.done.push_back(handle.done_);
  }
  handle.detach();
  return false;
}

void give_up(JoinHandle handle) { (void)join_timeout(std::move(handle), std::chrono::milliseconds(0)); }

std::size_t given_up_running() {
  auto& g = given_up();
  std::lock_guard guard(g.lock);
  g.prune();
  return g.done.size();
}

bool wait_given_up(std::chrono::milliseconds limit) {
  const auto due = std::chrono::steady_clock::now() + limit;
  // A thread waited for here may give up others before it ends (the joining
  // thread of stopped outputs does): those are waited for in the next round.
  for (;;) {
    std::vector<std::shared_future<void>> pending;
    {
      auto& g = given_up();
      std::lock_guard guard(g.lock);
      g.prune();
      pending = g.done;
    }
    if (pending.empty()) return true;
    for (const auto& f : pending) {
      if (f.wait_until(due) != std::future_status::ready) return false;
    }
  }
}

}  // namespace kestrun_broadcaster_core::util
