// The device's configuration in Kestrun mode: fetched from the backend (the
// whole of it, or only whether the cached one still holds), applied under the
// drive lock with the outputs restarted when their streams, targets or
// credentials changed, and the source password kept in the keychain.
//
// A reply is applied only while the login and channel generations it was
// asked in are still current, checked again under the drive lock.

#include "core/core.hpp"
#include "core/jobs.hpp"

#include "log/log.hpp"
#include "runtime/async.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::core {

namespace {

// A fetch notes the generations, waits for the backend with no lock held, then takes one of two
// paths: a whole configuration goes through apply_config to apply_config_in, and a "still holds"
// answer goes to settle_config. Both end in a blocking job that takes the drive lock before the
// state lock and returns false if either generation moved on. fetch_config turns that false into a
// new request for the configuration. The notice helpers keep the dropped settings as one saved
// string and split it again to tell new changes from known ones.
const log::Target LOG{"kestrun_broadcaster_core::core"};

// A configuration's notice lists its changes in one line.
constexpr std::string_view kNoticeSeparator = "; ";

// The views point into the caller's text, which must outlive the result. "a; b" gives "a" and "b";
// a text without a separator, even an empty one, gives one entry.
std::vector<std::string_view> notice_changes(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t end = text.find(kNoticeSeparator); end != std::string_view::npos;
       end = text.find(kNoticeSeparator)) {
    out.push_back(text.substr(0, end));
    text.remove_prefix(end + kNoticeSeparator.size());
  }
  out.push_back(text);
  return out;
}

// The password comes as a flag because apply_config has already taken it out of the configuration.
// A difference elsewhere, such as in the radio, the channel or config_version, is saved without a
// restart.
bool needs_restart(const backend::DeviceConfig& old, const backend::DeviceConfig& now, bool password_changed) {
  return password_changed || old.streams != now.streams || old.targets != now.targets ||
         old.source.username != now.source.username || old.audio.sample_rate != now.audio.sample_rate ||
         old.audio.channels != now.audio.channels;
}

}  // namespace

// ---- configuration ----

void Core::confirm_config(State& st, const std::optional<api::ChannelRef>& channel) {
  // The caller holds the state lock. The pending channel is used up whether or not it matches: a
  // mismatch is only logged, and the channel the backend reports stands.
  st.config_unconfirmed = false;
  auto pending = std::exchange(st.persisted.channel_pending, std::nullopt);
  if (pending && channel && channel->slug != *pending) {
    LOG.warn("the device is on another channel than the one asked for asked={} got={}", util::cut_for_log(*pending),
             util::cut_for_log(channel->slug));
  }
}

// Returns an error only when the backend call fails within the same login. A reply dropped as
// stale counts as success.
asio::awaitable<util::Result<void, api::CoreError>> Core::fetch_config(std::shared_ptr<Core> core, std::string token,
                                                                      std::uint64_t login_generation) {
  std::uint64_t channel_generation = 0;
  std::optional<std::string> version;
  {
    auto st = core->state.lock();
    channel_generation = st->channel_generation;
    const auto& cached = st->persisted.config;
    // The version is sent only when the cached copy can stand alone. A "still holds" answer brings
    // no password, so without one in memory the whole configuration must be asked for.
    if (cached && st->source_password && !cached->channels.empty()) version = cached->config_version;
  }
  auto pending = core->backend.config(token, version ? std::optional<std::string_view>(*version) : std::nullopt);
  auto reply = backend::Pending<std::optional<backend::DeviceConfig>>::settle(
      co_await runtime::async_recv(pending.receiver()));
  {
    auto st = core->state.lock();
    // Checked before the error branch, so that not even a failure from an earlier login reaches
    // the present one.
    if (st->login_generation != login_generation) {
      LOG.info("config reply of a previous login dropped");
      co_return util::Result<void, api::CoreError>{};
    }
  }
  if (!reply) {
    auto [mapped, wait] = core->on_api_error_in(login_generation, std::move(reply).error());
    (void)wait;
    auto st = core->state.lock();
    // The state lock was free during on_api_error_in, so the login may have changed since the
    // check above.
    if (st->login_generation == login_generation) st->config_error = mapped;
    co_return util::err(mapped);
  }
  // Comes before the reply is applied, so one dropped as stale still counts as contact with the
  // backend.
  core->mark_reachable();
  bool applied = false;
  auto config = std::move(reply).value();
  if (config) {
    auto apply = apply_config(core, std::move(*config), login_generation, channel_generation);
    applied = co_await std::move(apply);
  } else {
    auto job = core->handle.spawn_blocking([core, login_generation, channel_generation] {
      return core->settle_config(login_generation, channel_generation);
    });
    applied = joined(co_await job.async_join());
  }
  bool wake = false;
  {
    auto st = core->state.lock();
    if (applied) {
      if (st->login_generation == login_generation) {
        st->config_needed = false;
        st->config_error.reset();
      }
    } else {
      // False can mean that either generation moved. With the login unchanged it was the channel:
      // asked in channel generation 4 and now in 5, the reply is dropped and config_needed set
      // again.
      if (st->login_generation == login_generation) {
        LOG.info("config reply from before a channel change dropped");
        st->config_needed = true;
      }
      wake = !st->channel_change_in_flight;
    }
  }
  if (wake) core->heartbeat_now.notify_one();
  co_return util::Result<void, api::CoreError>{};
}

asio::awaitable<bool> Core::apply_config(std::shared_ptr<Core> core, backend::DeviceConfig config,
                                         std::uint64_t login_generation, std::uint64_t channel_generation) {
  // The configuration is saved with the state, so the password leaves it here and travels
  // separately.
  std::string password = std::exchange(config.source.password, std::string());
  bool changed = false;
  {
    auto st = core->state.lock();
    if (st->login_generation != login_generation || st->channel_generation != channel_generation) co_return false;
    // With no password in memory, any received one counts as changed, even an empty one.
    changed = !(st->source_password && *st->source_password == password);
  }
  if (changed) {
    // Stored before the generations are checked again: a log-out landing in
    // between leaves this password stored until the next log-in replaces it.
    auto job = core->handle.spawn_blocking(
        [core, password] { return core->secrets_set(secrets::kSourcePassword, password); });
    auto [stored, notice] = joined(co_await job.async_join());
    {
      auto st = core->state.lock();
      st->secrets_notice = notice;
    }
    core->signals->mark_changed();
    // A failed store does not stop the configuration: it is applied with the new password held in
    // memory.
    if (!stored) LOG.error("storing the source password failed: {}", stored.error());
  }
  auto job = core->handle.spawn_blocking([core, config = std::move(config), password = std::move(password), changed,
                                          login_generation, channel_generation]() mutable {
    return core->apply_config_in(std::move(config), std::move(password), changed, login_generation,
                                 channel_generation);
  });
  co_return joined(co_await job.async_join());
}

bool Core::apply_config_in(backend::DeviceConfig config, std::string password, bool password_changed,
                           std::uint64_t login_generation, std::uint64_t channel_generation) {
  // Held until the end, so the generation check, the save, the restart and the decision form one
  // step for whoever else takes this lock.
  auto drive = util::lock(drive_lock);
  bool restart = false;
  {
    // This lock must end with its block, because persist() takes the state lock itself.
    auto st = state.lock();
    if (st->login_generation != login_generation || st->channel_generation != channel_generation) return false;
    // Cleaned first, so that it is compared in the form the cached one has.
    auto notice = clean_config(config);
    const auto& cached = st->persisted.config;
    // Must be worked out before the cached configuration is replaced below. With none cached there
    // is no restart.
    restart = cached && needs_restart(*cached, config, password_changed);
    // Cleared first, so that a lowered or removed minimum lifts the block. An equal version
    // passes, and one that cannot be parsed on either side sets nothing.
    st->update_required = false;
    if (config.min_app_version) {
      const auto min = util::parse_version(*config.min_app_version);
      const auto ours = util::parse_version(options.app_version);
      if (min && ours && *min > *ours) {
        st->update_required = true;
        LOG.warn("app update required required={} ours={}", util::shown_version(*config.min_app_version),
                 options.app_version);
      }
    }
    if (!util::is_header_safe(config.config_version)) {
      LOG.warn("the backend sent a config_version with a control character: the next fetch asks for the whole "
               "configuration");
    }
    LOG.info("config received version={} streams={} targets={} channel={}", util::cut_for_log(config.config_version),
             config.streams.size(), config.targets.size(),
             config.channel ? util::cut_for_log(config.channel->slug) : std::string("-"));
    // Reads config.channel, so it must stay ahead of the move of config.
    confirm_config(*st, config.channel);
    st->persisted.radio = config.radio;
    st->persisted.config = std::move(config);
    st->persisted.config_notice = std::move(notice);
    st->source_password = std::move(password);
  }
  (void)persist();
  if (restart) {
    bool running = false;
    {
      auto list = sinks.lock();
      running = !list->empty();
    }
    if (running) {
      LOG.info("streams, targets or credentials changed: restarting sinks");
      restart_sinks();
    }
  }
  if (auto actions = decide(login_generation)) execute(*actions);
  signals->mark_changed();
  return true;
}

// Cleans config in place. What is in known only silences the log: with known "a; b" and dropped b
// and c, only c is logged, yet the notice is "b; c". Shortened names are logged but do not enter
// the notice.
std::optional<std::string> Core::clean_config(backend::DeviceConfig& config,
                                              const std::optional<std::string>& known) {
  const auto cleaning = backend::clean_config(config);
  for (const auto& field : cleaning.names_cut) {
    LOG.warn("the backend sent a name that was too long: cut field={} chars={}", field, backend::kNameChars);
  }
  const auto already = known ? notice_changes(*known) : std::vector<std::string_view>{};
  std::string notice;
  for (const auto& change : cleaning.dropped) {
    if (std::find(already.begin(), already.end(), change) == already.end()) {
      LOG.warn("the configuration goes past what this program sends: {}", change);
    }
    if (!notice.empty()) notice += kNoticeSeparator;
    notice += change;
  }
  if (!cleaning.trimmed()) return std::nullopt;
  return notice;
}

std::optional<std::string> Core::merge_notices(const std::optional<std::string>& saved,
                                               const std::optional<std::string>& found) {
  if (!saved || !found) return saved ? saved : found;
  // These views look into saved, not merged, whose buffer may move as it grows. Saved "a; b" and
  // found "b; c" give "a; b; c".
  const auto kept = notice_changes(*saved);
  std::string merged = *saved;
  for (const std::string_view change : notice_changes(*found)) {
    if (std::find(kept.begin(), kept.end(), change) != kept.end()) continue;
    merged += kNoticeSeparator;
    merged += change;
  }
  return merged;
}

// True means the reply was still current, not that anything changed.
bool Core::settle_config(std::uint64_t login_generation, std::uint64_t channel_generation) {
  auto drive = util::lock(drive_lock);
  bool changed = false;
  {
    auto st = state.lock();
    if (st->login_generation != login_generation || st->channel_generation != channel_generation) return false;
    // Both values are copied before confirm_config clears them. When neither differs afterwards,
    // the file is not written and no decision is run.
    const bool unconfirmed = st->config_unconfirmed;
    const auto pending = st->persisted.channel_pending;
    std::optional<api::ChannelRef> channel;
    if (st->persisted.config) channel = st->persisted.config->channel;
    confirm_config(*st, channel);
    changed = unconfirmed != st->config_unconfirmed || pending != st->persisted.channel_pending;
  }
  if (changed) {
    (void)persist();
    if (auto actions = decide(login_generation)) execute(*actions);
    signals->mark_changed();
  }
  return true;
}

std::pair<util::Result<void, std::string>, std::optional<std::string>> Core::secrets_set(std::string_view key,
                                                                                         std::string_view value) {
  auto store = secrets.lock();
  auto r = store->set(key, value);
  // Read under the same lock as the set, so the warning belongs to this write. It is returned on
  // success and on failure, and the caller records it in the state.
  std::optional<std::string> notice = store->warning();
  if (!r) return {util::err(r.error().message), notice};
  return {util::Result<void, std::string>{}, notice};
}

}  // namespace kestrun_broadcaster_core::core
