#pragma once
// The core's mutable state, one `State` behind the state lock (`Core::state`),
// and the rules read from it alone (core/state.cpp): the role the window sees,
// whether the station is busy, the go-on-air and send blockers.

#include "api/error.hpp"
#include "api/profile.hpp"
#include "api/radio.hpp"
#include "api/status.hpp"
#include "backend/records.hpp"
#include "backend/records_stream.hpp"
#include "core/lock_order.hpp"
#include "persist/state.hpp"
#include "title/watcher.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::core {

using Instant = std::chrono::steady_clock::time_point;
using Watcher = Ranked<title::NowPlayingWatcher>;

// A shared now-playing watcher for `path`, with nothing read yet.
std::shared_ptr<Watcher> new_watcher(const std::filesystem::path& path);

struct TitleRuntime {
  std::optional<std::string> current;
  std::shared_ptr<Watcher> watcher;
  api::TitleSource source = api::TitleSource::None;
};

// A control request taken from its file and not answered yet.
struct ControlTaken {
  std::uint64_t sequence = 0;
  std::string id;
  bool started = false;  // its command has begun to run
};

// Every mutable value of the core; touched only with `Core::state` locked.
struct State {
  persist::PersistedState persisted;
  // The rate the audio engine and every encoder run at: `Core::sample_rate`,
  // set with it when the core is made; what may be sent is judged at this
  // rate, never at a configuration's newer one.
  std::uint32_t engine_rate = backend::kDefaultSampleRate;
  std::optional<std::string> device_token;
  // Why the device token of a kept log-in cannot be read now (the keychain
  // is locked, say); the heartbeat loop reads it again until it can.
  std::optional<std::string> token_unreadable;
  std::optional<std::string> source_password;
  api::BackendStatus backend;
  std::optional<api::CoreError> last_error;
  std::optional<api::CoreError> config_error;
  std::optional<std::string> programme;
  TitleRuntime title;
  std::map<std::pair<std::string, std::string>, std::string> last_titles;
  std::map<std::string, Instant> push_backoff;
  std::vector<api::InputDeviceInfo> input_devices;
  std::vector<std::string> device_names;
  std::optional<std::string> secrets_notice;
  std::map<std::string, std::string> profile_passwords;
  std::optional<Instant> persist_failed_at;
  std::optional<Instant> input_devices_at;
  // Control requests taken from "control" whose answer is not written yet:
  // whoever removes an entry (the control loop, or the shutdown) answers it.
  std::vector<ControlTaken> control_taken;
  std::uint64_t control_sequence = 0;
  // The shutdown has answered what was taken: a late take answers its own.
  bool control_closed = false;
  std::uint64_t saved_applied_rev = 0;
  api::Role saved_role = api::Role::Standby;
  bool saved_local_stop = false;
  std::uint64_t login_generation = 0;
  std::uint64_t channel_generation = 0;
  std::uint32_t go_on_air_in_flight = 0;
  bool maintenance = false;
  bool channel_change_in_flight = false;
  bool config_unconfirmed = false;
  bool update_required = false;
  bool take_ack_nudged = false;
  bool config_needed = true;

  // The persisted mode is stand-alone (no mode counts as Kestrun mode).
  bool standalone() const;
  // The role as the window sees it: the stand-alone flag, or the role state's.
  api::Role role() const;
  // Broadcasting, or taking part in a handover.
  bool busy() const;
  // Why an on-air device sends nothing, given whether any output is connected.
  std::optional<api::Blocker> not_sending_reason(bool sending) const;
  // The first reason that keeps the station from going on air, if any.
  std::optional<api::Blocker> go_on_air_blocker() const;
  // The first reason that keeps a logged-in device from sending, if any.
  std::optional<api::Blocker> send_blocker() const;
  api::CoreError blocker_error(api::Blocker blocker) const;
};

// The error is there and of `kind`.
bool is_kind(const std::optional<api::CoreError>& e, api::CoreError::Kind kind);
// Why a configured stream or a stand-alone profile is never sent; each has
// its own code in the status list, so the window can say which.
enum class Refusal {
  Format,   // "unsupported_format": not MP3
  Backend,  // "unsupported_by_backend": the backend marks the stream unsupported
  BitRate,  // "unsupported_bitrate": LAME would encode another bit rate than the one announced
};

// The first reason that holds, in the order above; none for one that is sent.
std::optional<Refusal> refusal_of(const backend::StreamWire& s, std::uint32_t engine_rate);
// A profile has no backend flag: its format, then its bit rate.
std::optional<Refusal> refusal_of(const api::ServerProfile& p, std::uint32_t engine_rate);
// A configured stream this program sends: no refusal at the engine's rate.
bool sendable(const backend::StreamWire& s, std::uint32_t engine_rate);

// "bit rate 320 kbit/s is not supported at 22050 Hz"
std::string bit_rate_refused(std::uint32_t kbps, std::uint32_t engine_rate);
// A status entry shown as never sent for `why`, with its code and text
// ("bit rate 320 kbit/s is not supported at 22050 Hz").
api::SinkStatus refused_status(api::SinkStatus s, Refusal why, std::string_view format, std::uint32_t engine_rate);

}  // namespace kestrun_broadcaster_core::core
