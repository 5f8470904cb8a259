#pragma once
// The body of a cloud heartbeat, built from the core's snapshot and meter
// levels as the kit's value form hands them over (json::to_tree: objects with
// sorted keys). Nothing here uses the core's typed records: every value is
// read by key, and a missing key or a value of another JSON type takes a fixed
// default, so a newer or older core never breaks a heartbeat. Every object
// built here is keyed in ascending byte order (the tree's own order).
//
// All functions are pure except the two operations of `LevelsWindow`; the
// window belongs to the link's own thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_cloud::payload {

using Json = nlohmann::json;

// The core's mode as the link sees it.
enum class Mode { Standalone, Kestrun, Unset };

// "Standalone", "Kestrun", "Unset" (log fields).
std::string_view debug_text(Mode mode);

// The snapshot's "mode": exactly "standalone" or "kestrun", else `Unset`.
Mode mode_of(const Json& snapshot);

// The loudest meter readings since the last heartbeat.
struct LevelsWindow {
  std::optional<std::pair<double, double>> rms_max;   // per channel, of "rmsDb"
  std::optional<std::pair<double, double>> peak_max;  // per channel, of "peakDb"
  std::optional<double> last_loudness;                // "loudnessLufs" of the latest sample that had the key

  // Folds one levels sample in.
  void add(const Json& levels);
  // Folds the current sample in, empties the window and answers the levels
  // record {"loudness_lufs", "peak_db", "rms_db"}, rounded to 0.1.
  Json take(const Json& levels);

  bool operator==(const LevelsWindow&) const = default;
};

// A JSON string cleaned for the cloud: control characters removed, white
// space trimmed at both ends, then at most `cap` characters (Unicode scalar
// values) kept; null when `value` is missing (nullptr) or not a string, or
// when nothing is left. White space that the cut leaves at the end stays.
Json text(const Json* value, std::size_t cap);

// The snapshot's "sending" when it is a boolean, else whether some sink's
// "state" is exactly "connected".
bool sending(const Json& snapshot);

// "{role}|{sending}|{input state}": what makes the link send a heartbeat early.
std::string signature(const Json& snapshot);

// The URL in a form safe to report: scheme (http or https, any case) written
// in lower case, user name and password dropped, host, port, path, query and
// fragment kept. None for anything else, for control characters or white
// space after the scheme, an empty host, or a result over 1000 bytes.
std::optional<std::string> sanitize_listen_url(std::string_view url);

// One sink record of the body from one element of the snapshot's "sinks".
Json sink(const Json& sink, const std::vector<Json>& profiles);

// The heartbeat body. `levels` is the result of `LevelsWindow::take`.
Json heartbeat_body(const Json& snapshot, Json levels, std::string_view app_version, std::string_view os,
                    const std::vector<std::string>& executed);

// The compact JSON text of a built value, through the kit's writer (floats in
// its shortest form, non-finite numbers as null).
std::string compact_text(const Json& value);

}  // namespace kestrun_broadcaster_cloud::payload
