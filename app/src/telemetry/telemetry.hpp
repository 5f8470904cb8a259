#pragma once
// Crash reports. Until the reporting client comes, `init` starts nothing and
// reports are off; the shell still tells it which radio the device works for,
// so that the tag follows the snapshots from the first day.

#include <functional>
#include <optional>
#include <string>

namespace kestrun_broadcaster_app::telemetry {

// Held by `main` for the life of the process.
struct Guard {};

Guard init();
bool enabled();
// The radio's codename for the reports, or none.
void set_radio(const std::optional<std::string>& codename);

// Sees every `set_radio` call while it lives (one at a time).
class RadioTagsForTesting {
public:
  explicit RadioTagsForTesting(std::function<void(const std::optional<std::string>&)> seen);
  ~RadioTagsForTesting();
  RadioTagsForTesting(const RadioTagsForTesting&) = delete;
  RadioTagsForTesting& operator=(const RadioTagsForTesting&) = delete;
};

}  // namespace kestrun_broadcaster_app::telemetry
