#pragma once
// Test seam of the tray-host watcher: the product never includes this header.

#include "app/handle.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kestrun_broadcaster_app::tray {

struct WatchSettingsForTesting {
  // The bus to probe instead of the session bus.
  std::string bus_address;
  std::chrono::milliseconds period{30000};
  std::chrono::milliseconds bound{2000};
};

class Watcher;

// A watcher with these settings, stopped (on the main thread) with the object.
class TrayHostWatchForTesting {
public:
  TrayHostWatchForTesting(AppHandle& app, bool started_minimised, WatchSettingsForTesting settings);
  ~TrayHostWatchForTesting();
  TrayHostWatchForTesting(const TrayHostWatchForTesting&) = delete;
  TrayHostWatchForTesting& operator=(const TrayHostWatchForTesting&) = delete;

  // Probes that have ended, and connections made to the bus so far.
  int probes() const;
  int connections() const;

private:
  AppHandle& app_;
  std::shared_ptr<Watcher> watcher_;
};

}  // namespace kestrun_broadcaster_app::tray
