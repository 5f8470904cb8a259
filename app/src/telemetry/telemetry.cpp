#include "telemetry/telemetry.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kestrun_broadcaster_app::telemetry {

namespace {

using Seen = std::function<void(const std::optional<std::string>&)>;

std::mutex& seen_mutex() {
  static std::mutex m;
  return m;
}
Seen& seen_hook() {
  static Seen hook;
  return hook;
}

}  // namespace

Guard init() { return {}; }

bool enabled() { return false; }

void set_radio(const std::optional<std::string>& codename) {
  std::lock_guard guard(seen_mutex());
  if (seen_hook()) seen_hook()(codename);
}

RadioTagsForTesting::RadioTagsForTesting(Seen seen) {
  std::lock_guard guard(seen_mutex());
  seen_hook() = std::move(seen);
}

RadioTagsForTesting::~RadioTagsForTesting() {
  std::lock_guard guard(seen_mutex());
  seen_hook() = nullptr;
}

}  // namespace kestrun_broadcaster_app::telemetry
