/*
 * Starts a headless application whose send callback appends each event to a list under a mutex,
 * and gives tests copies of that list, whole or filtered by name.
 */
#include "headless_support/services_app.hpp"

#include <stdexcept>

namespace kb_services_test {

namespace kb = kestrun_broadcaster_core;

RecordingApp::RecordingApp() {
  auto started = kestrun_broadcaster_app::HeadlessApp::start([this](std::string_view name, std::string payload) {
    std::lock_guard guard(mutex_);
    events_.push_back(SentEvent{std::string(name), std::move(payload)});
    return kb::util::Result<void, std::string>{};
  });
  if (!started) throw std::runtime_error("no headless application: " + started.error());
  app_ = std::move(started).value();
}

std::vector<SentEvent> RecordingApp::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

std::vector<SentEvent> RecordingApp::events_named(const std::string& name) const {
  std::vector<SentEvent> out;
  // events() returns a copy made under the lock, so moving strings out of it leaves the recorded
  // list intact.
  for (auto& e : events()) {
    if (e.name == name) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kb_services_test
