#pragma once
// The one thread helper: every thread the program starts has a name (shown by
// the system's tools, cut to 15 bytes) and a handle that knows when the thread
// has ended, so a join can be given a time limit.

#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <future>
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
  bool finished() const;
  void join();
  void detach();
  // Joins the thread when it ends within `limit` and returns true; otherwise
  // returns false and keeps the thread, so the caller can wait again later.
  bool join_for(std::chrono::milliseconds limit);

private:
  friend Result<JoinHandle, std::string> spawn(std::string name, std::function<void()> body);
  std::thread thread_;
  // Made ready when the body has returned; the thread itself ends right after.
  std::shared_future<void> done_;
};

// Starts `body` on a new thread called `name`. When the system refuses a
// thread the result is its error text. An exception escaping `body` ends the
// thread (never the process): it is logged as an error.
Result<JoinHandle, std::string> spawn(std::string name, std::function<void()> body);

// Joins the thread when it ends within `limit`; otherwise gives it up
// (detached, still running) and returns false.
bool join_timeout(JoinHandle handle, std::chrono::milliseconds limit);

}  // namespace kestrun_broadcaster_core::util
