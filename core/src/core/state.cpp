// The core's mutable state (core/state.hpp): the rules read from it alone,
// which role the window sees, whether the station is busy, and the blockers
// that keep it from going on air or from sending.

#include "core/state.hpp"

#include "core/lock_order.hpp"

namespace kestrun_broadcaster_core::core {

using api::Blocker;

namespace {

// Answers questions about the state without changing it: what may be sent, and which obstacle is
// reported first. refusal_of() judges one stream or profile, and sendable(), this helper and the
// stand-alone check build on it, so they agree on what is refused. go_on_air_blocker() tests in a
// fixed order and leaves the last step to send_blocker(); blocker_error() turns a blocker into an
// error. The State methods take no lock and rely on the caller holding it. This helper wants at
// least one target and one sendable stream.
bool config_has_sendable_stream(const backend::DeviceConfig& config, std::uint32_t engine_rate) {
  if (config.targets.empty()) return false;
  for (const auto& s : config.streams) {
    if (sendable(s, engine_rate)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<Watcher> new_watcher(const std::filesystem::path& path) {
  return std::make_shared<Watcher>(rank::kWatcher, path);
}

// The order decides which reason is reported: a stream that is not MP3 and also marked unsupported
// gives Format. A supported MP3 stream of 320 kbit/s passes at 48000 Hz but gives BitRate at 22050
// Hz.
std::optional<Refusal> refusal_of(const backend::StreamWire& s, std::uint32_t engine_rate) {
  if (!api::is_mp3_format(s.format)) return Refusal::Format;
  if (!s.supported) return Refusal::Backend;
  if (!backend::is_lame_bitrate(s.bitrate, engine_rate)) return Refusal::BitRate;
  return std::nullopt;
}

std::optional<Refusal> refusal_of(const api::ServerProfile& p, std::uint32_t engine_rate) {
  if (!p.streamable()) return Refusal::Format;
  if (!backend::is_lame_bitrate(p.bitrate, engine_rate)) return Refusal::BitRate;
  return std::nullopt;
}

bool sendable(const backend::StreamWire& s, std::uint32_t engine_rate) { return !refusal_of(s, engine_rate); }

std::string bit_rate_refused(std::uint32_t kbps, std::uint32_t engine_rate) {
  return "bit rate " + std::to_string(kbps) + " kbit/s is not supported at " + std::to_string(engine_rate) + " Hz";
}

// Changes the state, the error code and the text of its copy; the rest stays. For BitRate the
// caller must have filled s.bitrate, since the text quotes it.
api::SinkStatus refused_status(api::SinkStatus s, Refusal why, std::string_view format, std::uint32_t engine_rate) {
  s.state = api::SinkState::Unsupported;
  // There is no default: a new Refusal without a case here would leave the entry with the code and
  // text it came with.
  switch (why) {
    case Refusal::Format:
      s.error_code = "unsupported_format";
      s.error = "format " + std::string(format) + " is not supported";
      break;
    case Refusal::Backend:
      s.error_code = "unsupported_by_backend";
      s.error = "the backend marks this stream unsupported";
      break;
    case Refusal::BitRate:
      s.error_code = "unsupported_bitrate";
      s.error = bit_rate_refused(s.bitrate, engine_rate);
      break;
  }
  return s;
}

bool is_kind(const std::optional<api::CoreError>& e, api::CoreError::Kind kind) { return e && e->kind() == kind; }

bool State::standalone() const { return persisted.mode == api::Mode::Standalone; }

// The two modes store their roles separately, so a switch of mode shows the other role without
// converting anything.
api::Role State::role() const {
  if (standalone()) return persisted.standalone.on_air ? api::Role::OnAir : api::Role::Standby;
  return persisted.role_state.role;
}

bool State::busy() const {
  if (standalone()) return persisted.standalone.on_air;
  // On standby a handover decides; with another role the station is busy even when no output is
  // connected.
  if (persisted.role_state.role == api::Role::Standby) return persisted.role_state.handover_in_progress();
  return true;
}

std::optional<Blocker> State::not_sending_reason(bool sending) const {
  if (standalone() || persisted.role_state.role == api::Role::Standby || sending) return std::nullopt;
  if (is_kind(backend.last_error, api::CoreError::Kind::BroadcasterNotEnabled)) return Blocker::BroadcasterNotEnabled;
  const auto& config = persisted.config;
  // Unlike send_blocker(), an absent or unsettled configuration gives no reason here, unless the
  // source password is the cause.
  if (!config || !source_password || channel_change_in_flight || config_unconfirmed || persisted.channel_pending) {
    if (is_kind(config_error, api::CoreError::Kind::SourcePasswordUnavailable)) {
      return Blocker::SourcePasswordUnavailable;
    }
    return std::nullopt;
  }
  if (!config_has_sendable_stream(*config, engine_rate)) return Blocker::NoStreams;
  return std::nullopt;
}

std::optional<Blocker> State::send_blocker() const {
  if (is_kind(backend.last_error, api::CoreError::Kind::BroadcasterNotEnabled)) return Blocker::BroadcasterNotEnabled;
  const auto& config = persisted.config;
  // A configuration that is unconfirmed or caught in a channel change is reported like a missing
  // one, except when config_error names the source password.
  if (!config || !source_password || channel_change_in_flight || config_unconfirmed || persisted.channel_pending) {
    if (is_kind(config_error, api::CoreError::Kind::SourcePasswordUnavailable)) {
      return Blocker::SourcePasswordUnavailable;
    }
    return Blocker::NoConfig;
  }
  if (!config_has_sendable_stream(*config, engine_rate)) return Blocker::NoStreams;
  return std::nullopt;
}

std::optional<Blocker> State::go_on_air_blocker() const {
  if (standalone()) {
    if (persisted.standalone.on_air) return Blocker::AlreadyOnAir;
    if (maintenance) return Blocker::Maintenance;
    // One enabled profile that passes is enough; disabled or refused ones beside it do not block.
    for (const auto& p : persisted.profiles) {
      if (p.enabled && !refusal_of(p, engine_rate)) return std::nullopt;
    }
    return Blocker::NoProfiles;
  }
  // A kept log-in with an unreadable token also ends here as NotLoggedIn; blocker_error() then
  // gives the storage error instead.
  if (!device_token || !persisted.device_id) return Blocker::NotLoggedIn;
  if (persisted.role_state.role == api::Role::OnAir) return Blocker::AlreadyOnAir;
  if (maintenance) return Blocker::Maintenance;
  if (backend.revoked) return Blocker::DeviceRevoked;
  if (update_required) return Blocker::UpdateRequired;
  if (persisted.role_state.handover_in_progress()) return Blocker::TransitionInProgress;
  // BackendUnreachable needs a recorded start of the outage: with reachable false and
  // unreachable_since empty, the answer comes from send_blocker().
  if (backend.reachable || !backend.unreachable_since) return send_blocker();
  return Blocker::BackendUnreachable;
}

api::CoreError State::blocker_error(Blocker blocker) const {
  // The log-in is kept while the keychain cannot give its token: the user
  // must unlock the keychain, not log in again.
  if (blocker == Blocker::NotLoggedIn && token_unreadable && persisted.device_id) {
    return api::CoreError::storage(*token_unreadable);
  }
  if (blocker == Blocker::BackendUnreachable) {
    std::string text;
    // is_kind() ensures that the error exists, and the dereference relies on this kind carrying a
    // detail. With another last error the text stays empty.
    if (is_kind(backend.last_error, api::CoreError::Kind::BackendUnreachable)) text = *backend.last_error->detail();
    return api::CoreError::backend_unreachable(std::move(text));
  }
  return api::CoreError::make(api::error_kind_of(blocker));
}

}  // namespace kestrun_broadcaster_core::core
