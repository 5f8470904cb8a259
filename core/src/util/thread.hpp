#pragma once
// The one thread helper: every thread the program starts has a name (shown by
// the system's tools, cut to 15 bytes) and a handle that can tell whether the
// thread has ended, so a join can be given a time limit.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestrun_broadcaster_core::util {

class JoinHandle {
public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  ~JoinHandle();  // a handle still holding a thread detaches it

  bool valid() const { return thread_.joinable(); }
  bool finished() const { return finished_ && finished_->load(std::memory_order_acquire); }
  void join();
  void detach();

private:
  friend JoinHandle spawn(std::string name, std::function<void()> body);
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Starts `body` on a new thread called `name`. An exception escaping `body`
// ends the thread (never the process): it is logged as an error.
JoinHandle spawn(std::string name, std::function<void()> body);

// Joins the thread when it ends within `limit`; otherwise gives it up
// (detached, still running) and returns false.
bool join_timeout(JoinHandle handle, std::chrono::milliseconds limit);

}  // namespace kestrun_broadcaster_core::util
