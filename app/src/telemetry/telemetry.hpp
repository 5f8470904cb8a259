#pragma once
// Crash reports, off unless KESTRUN_BROADCASTER_SENTRY_DSN names the
// crash-report service. When on:
//
// - a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or
//   `std::terminate` writes a report into the private spool folder
//   "crash-reports" of the data directory, from a handler that only makes
//   async-signal-safe calls, then dies by the same signal with its default
//   action (exit status and core dump as without us);
// - the next start posts the spooled reports in the background;
// - an exception that the program caught so it could go on (the thread
//   helper's catch-all, a run-time task that threw, the core's start) is
//   posted at once.
//
// Every report carries the release, the environment, the tag "os" and,
// while the device works for a radio, the tag "radio". The tag is kept for
// the whole process in a fixed buffer the signal handler can read, so a
// report from any thread carries it.

#include "telemetry/report.hpp"

#include "api/snapshot.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::telemetry {

// The settings read once at start.
struct Settings {
  Dsn dsn;
  std::string environment;
};

// From the two variables' values (nothing: unset). A DSN that is blank
// after trimming, not UTF-8 or not readable leaves crash reports off.
std::optional<Settings> settings_from(std::optional<std::string> dsn, std::optional<std::string> environment);
// From the process's environment.
std::optional<Settings> read_settings();

// Keeps the reporter's sender while it lives; dropping it lets the sender
// finish what it is posting (a few seconds at most) and stop. Crash handling
// stays installed for the life of the process.
class Guard {
public:
  struct Sender;
  explicit Guard(std::shared_ptr<Sender> sender);
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;
  ~Guard();

private:
  std::shared_ptr<Sender> sender_;
};

// Installs the reporter when the settings ask for it; called once, first
// thing, before any other thread of the program exists. `version` and
// `git_sha` make the release text.
std::optional<Guard> init(std::string_view version, std::string_view git_sha);
// A reporter is installed.
bool enabled();
// The radio's codename for the reports, or none. Nothing happens while
// crash reports are off.
void set_radio(const std::optional<std::string>& codename);

// Follows the snapshots' radio into the tag: `set_radio` is called only when
// the codename changes (none at first). Fed by one snapshot reader at a time.
class RadioTagFollower {
public:
  void operator()(const kestrun_broadcaster_core::api::Snapshot& snapshot);

private:
  std::optional<std::string> tagged_;
};

// Sees every `set_radio` call while it lives (one at a time).
class RadioTagsForTesting {
public:
  explicit RadioTagsForTesting(std::function<void(const std::optional<std::string>&)> seen);
  ~RadioTagsForTesting();
  RadioTagsForTesting(const RadioTagsForTesting&) = delete;
  RadioTagsForTesting& operator=(const RadioTagsForTesting&) = delete;
};

}  // namespace kestrun_broadcaster_app::telemetry
