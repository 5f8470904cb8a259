#pragma once
// One instance per user session. The first launch owns the bus name of the
// application identifier on the session bus and serves the hand-over method
// there; a later launch finds the name owned, hands its command line and
// working directory to the owner and ends. Called before GTK starts, so a
// second launch makes no window and writes no log line.

#include <functional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_app::window {

inline constexpr const char* kInstanceObjectPath = "/org/SingleInstance/DBus";
inline constexpr const char* kInstanceInterface = "org.SingleInstance.DBus";
inline constexpr const char* kInstanceMethod = "ExecuteCallback";

struct InstanceClaim {
  enum class Kind {
    First,      // this process is the session's instance
    Handed,     // another one runs and has been told; this process should end (exit 0)
    Unguarded,  // no session bus (or it refused): run on without the guard
  };
  Kind kind = Kind::Unguarded;
  std::string problem;  // why, for `Unguarded`, or a failed hand-over
};

// On the main thread, before its loop runs; `args` is the whole command line.
InstanceClaim claim_single_instance(const std::vector<std::string>& args);

// What the first instance does on a later launch: called on the main thread
// with that launch's command line and working directory. A launch that came
// before the handler was set is handed to it when it is set.
// Gives the bus name up at once (the restart into an installed update: the
// new program must find it free, or it would hand its launch to this one).
void release_single_instance();

using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;
void on_second_instance(SecondInstanceHandler handler);

}  // namespace kestrun_broadcaster_app::window
