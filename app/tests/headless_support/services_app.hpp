#pragma once
// A headless application for the services' tests, recording the events it
// is asked to send.

#include "app/headless.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kb_services_test {

struct SentEvent {
  std::string name;
  std::string payload;
};

class RecordingApp {
public:
  RecordingApp();
  kestrun_broadcaster_app::HeadlessApp& app() { return *app_; }
  std::vector<SentEvent> events() const;
  std::vector<SentEvent> events_named(const std::string& name) const;

private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
  std::unique_ptr<kestrun_broadcaster_app::HeadlessApp> app_;  // last: ends first
};

}  // namespace kb_services_test
