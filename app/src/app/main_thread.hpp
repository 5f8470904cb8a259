#pragma once
// The application's main thread as an executor. The window shell's objects
// (the web view's reply objects among them) may be touched only there, so
// whatever another thread has to hand them is posted here.

#include <functional>

namespace kestrun_broadcaster_app {

class MainThread {
public:
  virtual ~MainThread() = default;

  // Runs `job` on the main thread later, in posting order; returns at once,
  // from any thread. A job posted after the main loop has ended is dropped
  // without running.
  virtual void post(std::function<void()> job) = 0;
  // True on the main thread itself.
  virtual bool is_current() const = 0;
};

}  // namespace kestrun_broadcaster_app
