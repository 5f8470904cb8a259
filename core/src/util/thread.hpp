#pragma once
// The one thread helper: every thread the program starts has a name (shown by
// the system's tools, cut to 15 bytes) and a handle that knows when the thread
// has ended, so a join can be given a time limit.

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <string_view>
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
  friend bool join_timeout(JoinHandle handle, std::chrono::milliseconds limit);
  std::thread thread_;
  // Made ready when the body has returned and its captures are gone; the
  // thread itself ends right after.
  std::shared_future<void> done_;
};

// Starts `body` on a new thread called `name`. When the system refuses a
// thread the result is its error text. An exception escaping `body` ends the
// thread (never the process): it is logged as an error.
Result<JoinHandle, std::string> spawn(std::string name, std::function<void()> body);

// Joins the thread when it ends within `limit`; otherwise gives it up
// (detached, still running) and returns false. A thread given up is still
// counted until its body has returned and dropped what it held.
bool join_timeout(JoinHandle handle, std::chrono::milliseconds limit);

// Lets the thread run on unjoined, counted like one given up by
// `join_timeout` until its body ends: for threads that end on their own and
// that nobody joins, but whose last clean-up tests must see through.
void give_up(JoinHandle handle);

// Threads given up by `join_timeout` or `give_up` whose body has not finished yet.
std::size_t given_up_running();
// Waits up to `limit` for every thread given up so far, and for those they
// give up meanwhile, to finish; true when none is left running. Tests call it before they end, so that nothing a
// given-up thread still owns outlives the objects it uses.
bool wait_given_up(std::chrono::milliseconds limit);

// What a crash reporter hangs on the thread helper and the run time, one
// process-wide pair set before any thread starts (null: nothing is called).
// `on_start` runs first on every thread `spawn` starts. `on_caught` sees each
// exception that was caught so the program could go on: one escaping a
// thread's body, a run-time task that threw, the core's start; it is called
// inside the catch block with where it was caught and the exception's text,
// and must not throw.
struct ThreadHooks {
  void (*on_start)() noexcept = nullptr;
  void (*on_caught)(std::string_view where, std::string_view what) noexcept = nullptr;
};
void set_thread_hooks(ThreadHooks hooks);
// Hands a caught exception to the hook, if one is set.
void report_caught(std::string_view where, std::string_view what) noexcept;

}  // namespace kestrun_broadcaster_core::util
