#pragma once
// Opt-in usage statistics: after the user agreed, a few events (the start,
// each new output endpoint, a daily sign of life) go to the maker's
// statistics service, with servers on local networks reported as "private".
// The answer lives in "usage.json" in the core's data directory.

#include "app/handle.hpp"
#include "webclient/web_client.hpp"

#include "api/snapshot.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app::usage {

// The content of "usage.json".
struct Stored {
  std::optional<bool> consent;
  std::optional<std::uint64_t> decided_at;
  bool operator==(const Stored&) const = default;
};

// An object with the optional keys "consent" and "decidedAt" (others
// ignored), or an array of the two; anything else is refused.
kestrun_broadcaster_core::util::Result<Stored, std::string> read_stored(std::string_view text);
// The file's exact text: two-space indent, no line break at the end.
std::string stored_text(bool consent, std::uint64_t decided_at);

// "false", "off" or "0" (blanks around ignored, case kept) turn statistics off.
bool disables_statistics(std::string_view value);

// "kestrun", "standalone" or "unset".
std::string mode_label(const kestrun_broadcaster_core::api::Snapshot& snapshot);

// One event's data; std::map keeps its keys in byte order.
using Data = std::map<std::string, kestrun_broadcaster_core::json::Value>;
Data base_fields(const kestrun_broadcaster_core::api::Snapshot& snapshot);
// The whole body posted for one event, every object's keys in byte order.
std::string event_body(std::string_view name, std::string_view label, const Data& data);

// The host reported for a profile's host text: "private" for loopback,
// local networks and local names, else the name or canonical address.
std::string anonymise_host(std::string_view host);
// For an address written as text (no zone); false for anything else.
bool is_private_ip(std::string_view address);

class Usage {
public:
  // Reads "usage.json" under `data_dir` and the environment; builds the
  // client when statistics are available. Posts run on `runtime`.
  static std::shared_ptr<Usage> load(const std::filesystem::path& data_dir, kestrun_broadcaster_core::runtime::Handle runtime);

  const std::filesystem::path& path() const { return path_; }
  bool available() const { return available_; }
  std::optional<bool> consent() const;
  // A client and the user's yes.
  bool sending() const;

  // Builds the body and posts it as a task of its own; returns at once.
  void send(std::string name, std::string label, Data data) const;
  void observe(const kestrun_broadcaster_core::api::Snapshot& snapshot);
  void daily(const kestrun_broadcaster_core::api::Snapshot& snapshot) const;

  // Writes "usage.json" and takes the answer; the file system's text on failure.
  kestrun_broadcaster_core::util::Result<void, std::string> record(bool consent);

private:
  Usage() = default;

  std::filesystem::path path_;
  mutable std::mutex stored_mutex_;
  Stored stored_;
  std::mutex reported_mutex_;
  std::set<std::string> reported_;
  std::optional<webclient::WebClient> client_;
  std::string service_url_;
  bool available_ = true;
  std::atomic<bool> app_start_sent_{false};
  kestrun_broadcaster_core::runtime::Handle runtime_;
};

// The daily sign of life on the application's run time, every `period`.
void spawn_daily(AppHandle& app, std::chrono::milliseconds period = std::chrono::seconds(86'400));

// The commands' bodies.
JsonResult set_usage_stats(AppHandle& app, bool consent);
JsonResult usage_stats_status(AppHandle& app);

}  // namespace kestrun_broadcaster_app::usage
