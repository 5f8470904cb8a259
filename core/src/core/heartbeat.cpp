// The running exchange with the radio backend in Kestrun mode: the
// configuration fetched and applied, the error policy, the heartbeat loop,
// going on air by request and the desired-state posts.
//
// Every reply is checked against the generations it was asked in when it
// arrives and again under the drive lock; decisions and their actions run as
// blocking jobs so that no worker waits for the drive or persist lock.

#include "core/core.hpp"
#include "core/heartbeat.hpp"
#include "core/heartbeat_testing.hpp"
#include "core/jobs.hpp"

#include "log/log.hpp"
#include "runtime/async.hpp"
#include "util/clock.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

// The seam in use, if any; only touched under its mutex, so that a seam
// ending while a core still runs is never used afterwards.
std::mutex g_pace_mutex;
HeartbeatPaceForTesting* g_pace = nullptr;

// Lets kestrun_go_on_air leave a storage error standing when it clears last_error after a request
// that went through.
bool holds_storage_error(const State& st) {
  return st.last_error && st.last_error->kind() == api::CoreError::Kind::Storage;
}

// Compares what makes running sinks restart; a change of the radio or the channel alone is taken
// over without one. The password comes as a flag because apply_config has moved it out of the
// configuration by then, so comparing the two structures would not show it.
bool needs_restart(const backend::DeviceConfig& old, const backend::DeviceConfig& now, bool password_changed) {
  return password_changed || old.streams != now.streams || old.targets != now.targets ||
         old.source.username != now.source.username || old.audio.sample_rate != now.audio.sample_rate ||
         old.audio.channels != now.audio.channels;
}

// Reads the device token of a kept log-in again; runs where blocking is
// allowed. A log-in or log-out meanwhile has settled the token already.
void reread_token(const std::shared_ptr<Core>& core, std::uint64_t generation) {
  auto store = core->secrets.lock();
  auto read = store->lookup(secrets::kDeviceToken);
  // Released before the state is locked: the two locks are not nested here, and a slow lookup does
  // not hold up those who wait for the state.
  store.unlock();
  {
    auto st = core->state.lock();
    if (st->login_generation != generation || !st->token_unreadable || st->device_token) return;
    switch (read.kind) {
      case secrets::SecretLookup::Kind::Found:
        st->token_unreadable.reset();
        // The unreadable mark is already gone and no token is set, so heartbeat_loop stops reading
        // the store again and idles until a token comes from elsewhere.
        if (read.text.empty() || !util::is_header_safe(read.text)) {
          LOG.warn("the stored device token cannot be used (it holds a control character): log in again");
          break;
        }
        LOG.info("device token read: the keychain answered");
        st->device_token = std::move(read.text);
        break;
      case secrets::SecretLookup::Kind::Missing:
        LOG.warn("device token missing from the keychain: log in again");
        st->token_unreadable.reset();
        break;
      case secrets::SecretLookup::Kind::Unreadable:
        // A store that keeps failing for the same reason changes nothing, so it returns before
        // mark_dirty.
        if (*st->token_unreadable == read.text) return;
        st->token_unreadable = std::move(read.text);
        break;
    }
  }
  core->mark_dirty();
}

}  // namespace

// ---- pacing ----

Wait heartbeat_wait(std::optional<double> next_heartbeat_s) {
  // Without a value the wait is 10 s; 0.2 becomes 1 s, 300 becomes 60 s, and 2.5 gives
  // 2,500,000,000 ns. The finite check has to come before the clamp: NaN compares false with both
  // bounds and would reach llround.
  double s = next_heartbeat_s.value_or(10.0);
  if (!std::isfinite(s)) s = 10.0;
  s = std::clamp(s, 1.0, 60.0);
  return Wait(static_cast<Wait::rep>(std::llround(s * 1e9)));
}

ErrorClass classify(const backend::ApiError& error) {
  if (const auto* st = std::get_if<backend::ApiError::Status>(&error.kind)) {
    // A 401 without a code counts as revoked too. A 401 with another code, or a 403 that says
    // device_revoked, falls through to the ordinary backend error.
    if (st->status == 401 && (!st->code || *st->code == "invalid_token" || *st->code == "device_revoked")) {
      return ErrorClass::Revoked;
    }
    return ErrorClass::Backend;
  }
  if (std::holds_alternative<backend::ApiError::Net>(error.kind)) return ErrorClass::Unreachable;
  return ErrorClass::Backend;
}

Wait error_wait(ErrorClass kind) {
  switch (kind) {
    // A revoked device keeps asking at this slower pace, so that a heartbeat accepted later can
    // clear the mark in heartbeat_loop.
    case ErrorClass::Revoked: return std::chrono::seconds(60);
    case ErrorClass::Unreachable: return std::chrono::seconds(5);
    case ErrorClass::Backend: break;
  }
  return std::chrono::seconds(10);
}

// A divisor of zero is taken as 1, since record divides by it.
HeartbeatPaceForTesting::HeartbeatPaceForTesting(unsigned divisor) : divisor_(divisor == 0 ? 1 : divisor) {
  std::lock_guard guard(g_pace_mutex);
  g_pace = this;
}
HeartbeatPaceForTesting::~HeartbeatPaceForTesting() {
  // A held wait goes on first: it holds the global mutex.
  released_.set();
  // pace_record keeps this mutex for the whole of record, so once it is obtained here no loop is
  // still inside this object.
  std::lock_guard guard(g_pace_mutex);
  // A seam created later has replaced the pointer and must stay in use.
  if (g_pace == this) g_pace = nullptr;
}

std::vector<Wait> HeartbeatPaceForTesting::waits() const {
  std::lock_guard guard(mutex_);
  return waits_;
}

// Notes the wait as computed and returns the shortened one: with a divisor of 100, a wait of 10 s
// is listed as 10 s and slept as 100 ms.
Wait HeartbeatPaceForTesting::record(Wait computed) {
  bool hold = false;
  {
    std::lock_guard guard(mutex_);
    waits_.push_back(computed);
    // Taken and cleared in one step, so each call of hold_next_wait holds a single wait.
    hold = std::exchange(hold_, false);
  }
  if (hold) {
    holding_.store(true);
    // Blocks the calling thread outside mutex_, so waits, stops and wakes can still be read
    // meanwhile. The global mutex stays with pace_record, so the other pace functions wait until
    // the destructor sets released_.
    released_.wait();
    holding_.store(false);
  }
  return computed / divisor_;
}

void HeartbeatPaceForTesting::hold_next_wait() {
  std::lock_guard guard(mutex_);
  hold_ = true;
}

std::size_t HeartbeatPaceForTesting::stops() const {
  std::lock_guard guard(mutex_);
  return stops_;
}

void HeartbeatPaceForTesting::stopped() {
  std::lock_guard guard(mutex_);
  ++stops_;
}

std::size_t HeartbeatPaceForTesting::wakes() const {
  std::lock_guard guard(mutex_);
  return wakes_;
}

void HeartbeatPaceForTesting::woken() {
  std::lock_guard guard(mutex_);
  ++wakes_;
}

Wait detail::pace_record(Wait computed) {
  std::lock_guard guard(g_pace_mutex);
  return g_pace ? g_pace->record(computed) : computed;
}

void detail::pace_woken() {
  std::lock_guard guard(g_pace_mutex);
  if (g_pace) g_pace->woken();
}

void detail::pace_stopped() {
  std::lock_guard guard(g_pace_mutex);
  if (g_pace) g_pace->stopped();
}

// ---- reachability and the error policy ----

void Core::mark_reachable() {
  {
    auto st = state.lock();
    // Logged on the change only, not on each good reply.
    if (!st->backend.reachable) LOG.info("backend reachable");
    st->backend.reachable = true;
    st->backend.last_ok = util::rfc3339_now();
    st->backend.unreachable_since.reset();
    st->backend.last_error.reset();
  }
  signals->mark_changed();
}

std::pair<api::CoreError, Wait> Core::on_api_error(backend::ApiError error) {
  // Without a generation the error is recorded even if the log-in has changed since the request
  // was sent; post_desired and kestrun_go_on_air report this way.
  return on_api_error_in(std::nullopt, std::move(error));
}

std::pair<api::CoreError, Wait> Core::on_api_error_in(std::optional<std::uint64_t> login_generation,
                                                     backend::ApiError error) {
  // The class and the text are taken first because the next step moves the error away.
  const ErrorClass kind = classify(error);
  const std::string text = error.display();
  api::CoreError mapped = api::CoreError::from(std::move(error));
  {
    auto st = state.lock();
    // An error of an earlier log-in leaves the state untouched and signals nothing; the caller
    // still gets the mapped error, with the wait for dropped replies.
    if (login_generation && *login_generation != st->login_generation) return {mapped, kDroppedWait};
    switch (kind) {
      case ErrorClass::Revoked:
        if (!st->backend.revoked) LOG.warn("this device was revoked (a live broadcast keeps running)");
        // A refusal is still an answer, so the backend counts as reachable.
        st->backend.reachable = true;
        st->backend.revoked = true;
        break;
      case ErrorClass::Unreachable:
        // Only the first failure of an outage is logged and stamped, so unreachable_since keeps
        // the start of the outage through the failures that follow.
        if (st->backend.reachable || !st->backend.unreachable_since) {
          LOG.warn("backend unreachable: {} (broadcast unaffected)", text);
          st->backend.unreachable_since = util::rfc3339_now();
        }
        st->backend.reachable = false;
        break;
      case ErrorClass::Backend:
        LOG.warn("backend error: {}", text);
        break;
    }
    using K = api::CoreError::Kind;
    // These three also go to the general last_error; other kinds, such as a lost connection,
    // appear only in the backend's own last_error.
    if (mapped.kind() == K::BroadcasterNotEnabled || mapped.kind() == K::SourcePasswordUnavailable ||
        mapped.kind() == K::DeviceRevoked) {
      st->last_error = mapped;
    }
    st->backend.last_error = mapped;
  }
  signals->mark_changed();
  return {mapped, error_wait(kind)};
}

std::pair<util::Result<void, std::string>, std::optional<std::string>> Core::secrets_set(std::string_view key,
                                                                                         std::string_view value) {
  auto store = secrets.lock();
  auto r = store->set(key, value);
  // Read under the same lock as the write, so the notice is the store's state right after it; it
  // is handed back when the write failed as well.
  std::optional<std::string> notice = store->warning();
  if (!r) return {util::err(r.error().message), notice};
  return {util::Result<void, std::string>{}, notice};
}

// ---- configuration ----

void Core::confirm_config(State& st, const std::optional<api::ChannelRef>& channel) {
  // The caller holds the state lock and has to persist afterwards, because the pending channel is
  // part of the persisted state. The pending channel is cleared even when the device got another
  // one, so a mismatch is logged once; a configuration without a channel logs none.
  st.config_unconfirmed = false;
  auto pending = std::exchange(st.persisted.channel_pending, std::nullopt);
  if (pending && channel && channel->slug != *pending) {
    LOG.warn("the device is on another channel than the one asked for asked={} got={}", *pending, channel->slug);
  }
}

asio::awaitable<util::Result<void, api::CoreError>> Core::fetch_config(std::shared_ptr<Core> core, std::string token,
                                                                      std::uint64_t login_generation) {
  std::uint64_t channel_generation = 0;
  std::optional<std::string> version;
  {
    auto st = core->state.lock();
    // Noted before the request goes out: a channel change while it is under way makes
    // apply_config_in or settle_config refuse the reply.
    channel_generation = st->channel_generation;
    const auto& cached = st->persisted.config;
    // The cached version is sent only while the cache is complete. A reply of "unchanged" carries
    // no password and no channels, so without either of them the whole configuration is asked for.
    if (cached && st->source_password && !cached->channels.empty()) version = cached->config_version;
  }
  auto pending = core->backend.config(token, version ? std::optional<std::string_view>(*version) : std::nullopt);
  auto reply = backend::Pending<std::optional<backend::DeviceConfig>>::settle(
      co_await runtime::async_recv(pending.receiver()));
  {
    auto st = core->state.lock();
    if (st->login_generation != login_generation) {
      LOG.info("config reply of a previous login dropped");
      // Reported as success, since the outcome of the old log-in is no error of the present one;
      // its config_needed and config_error stay as they are.
      co_return util::Result<void, api::CoreError>{};
    }
  }
  if (!reply) {
    auto [mapped, wait] = core->on_api_error_in(login_generation, std::move(reply).error());
    (void)wait;
    auto st = core->state.lock();
    // Checked once more because the state was unlocked after on_api_error_in, and a log-in may
    // have come in between.
    if (st->login_generation == login_generation) st->config_error = mapped;
    co_return util::err(mapped);
  }
  core->mark_reachable();
  bool applied = false;
  auto config = std::move(reply).value();
  if (config) {
    auto apply = apply_config(core, std::move(*config), login_generation, channel_generation);
    applied = co_await std::move(apply);
  } else {
    // An empty reply means the cached configuration still stands, so there is only its
    // confirmation to settle.
    auto job = core->handle.spawn_blocking([core, login_generation, channel_generation] {
      return core->settle_config(login_generation, channel_generation);
    });
    applied = joined(co_await job.async_join());
  }
  bool wake = false;
  {
    auto st = core->state.lock();
    if (applied) {
      // The job has given up its locks by now; after a new log-in these flags belong to that one.
      if (st->login_generation == login_generation) {
        st->config_needed = false;
        st->config_error.reset();
      }
    } else {
      if (st->login_generation == login_generation) {
        LOG.info("config reply from before a channel change dropped");
        // The log-in is the same, so the channel must have changed: the flag makes heartbeat_loop
        // fetch again on its next pass.
        st->config_needed = true;
      }
      // While a channel change is in flight the loop is not woken early; a fetch sent then could
      // be outdated by the change again.
      wake = !st->channel_change_in_flight;
    }
  }
  if (wake) core->heartbeat_now.notify_one();
  co_return util::Result<void, api::CoreError>{};
}

asio::awaitable<bool> Core::apply_config(std::shared_ptr<Core> core, backend::DeviceConfig config,
                                         std::uint64_t login_generation, std::uint64_t channel_generation) {
  // Moved out so that the configuration written by persist holds an empty password; the real one
  // goes to the secret store and to source_password.
  std::string password = std::exchange(config.source.password, std::string());
  bool changed = false;
  {
    auto st = core->state.lock();
    if (st->login_generation != login_generation || st->channel_generation != channel_generation) co_return false;
    // No password in memory counts as changed. An equal one saves the write to the secret store
    // and does not restart the sinks.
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
      // Replaced on each write, so a write without a warning clears the earlier notice.
      st->secrets_notice = notice;
    }
    core->signals->mark_changed();
    // A failed write does not stop the configuration: the password is still taken into memory
    // below and serves for as long as the core runs.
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
  // Held to the end, so no other holder of the drive lock can act between the generation check,
  // the write, the restart and the decision. The state lock is taken inside it and released before
  // persist, restart_sinks and execute.
  auto drive = util::lock(drive_lock);
  bool restart = false;
  {
    auto st = state.lock();
    if (st->login_generation != login_generation || st->channel_generation != channel_generation) return false;
    const auto& cached = st->persisted.config;
    // Worked out before the cache is replaced below. A first configuration has nothing to compare
    // with and asks for no restart.
    restart = cached && needs_restart(*cached, config, password_changed);
    // Cleared first, so a configuration with a lower minimum or none withdraws the mark. A version
    // on either side that cannot be parsed leaves it off, and so do equal versions.
    st->update_required = false;
    if (config.min_app_version) {
      const auto min = util::parse_version(*config.min_app_version);
      const auto ours = util::parse_version(options.app_version);
      if (min && ours && *min > *ours) {
        st->update_required = true;
        LOG.warn("app update required required={} ours={}", *config.min_app_version, options.app_version);
      }
    }
    // The names are cut in place, so this has to happen before the configuration is moved into the
    // persisted state.
    for (const auto& field : backend::clean_names(config)) {
      LOG.warn("the backend sent a name that was too long: cut field={} chars={}", field, backend::kNameChars);
    }
    if (!util::is_header_safe(config.config_version)) {
      LOG.warn("the backend sent a config_version with a control character: the next fetch asks for the whole "
               "configuration");
    }
    LOG.info("config received version={} streams={} targets={} channel={}", config.config_version,
             config.streams.size(), config.targets.size(), config.channel ? config.channel->slug : std::string("-"));
    // Reads the channel while config still holds it; the move two lines on empties it.
    confirm_config(*st, config.channel);
    st->persisted.radio = config.radio;
    st->persisted.config = std::move(config);
    st->source_password = std::move(password);
  }
  (void)persist();
  if (restart) {
    bool running = false;
    {
      // The list is locked just for this look and is free again before restart_sinks runs.
      auto list = sinks.lock();
      running = !list->empty();
    }
    if (running) {
      LOG.info("streams, targets or credentials changed: restarting sinks");
      restart_sinks();
    }
  }
  // Decided after the new configuration is in place and the sinks have restarted, so the role is
  // judged on what now applies.
  if (auto actions = decide(login_generation)) execute(*actions);
  signals->mark_changed();
  return true;
}

// True says that the reply belonged to the present log-in and channel, not that something changed;
// fetch_config clears config_needed on it.
bool Core::settle_config(std::uint64_t login_generation, std::uint64_t channel_generation) {
  auto drive = util::lock(drive_lock);
  bool changed = false;
  {
    auto st = state.lock();
    if (st->login_generation != login_generation || st->channel_generation != channel_generation) return false;
    const bool unconfirmed = st->config_unconfirmed;
    const auto pending = st->persisted.channel_pending;
    std::optional<api::ChannelRef> channel;
    if (st->persisted.config) channel = st->persisted.config->channel;
    confirm_config(*st, channel);
    // Compared before and after, so an "unchanged" reply that confirms nothing new causes no write
    // and no decision.
    changed = unconfirmed != st->config_unconfirmed || pending != st->persisted.channel_pending;
  }
  if (changed) {
    (void)persist();
    if (auto actions = decide(login_generation)) execute(*actions);
    signals->mark_changed();
  }
  return true;
}

// ---- heartbeats ----

HeartbeatBuilt Core::build_heartbeat() {
  // The engine is asked before the state lock is taken, so the state never waits for it.
  const api::InputStatus input = engine.input_status();
  const api::Levels levels = engine.shared()->stats();
  HeartbeatBuilt out;
  bool ack_changed = false;
  {
    auto st = state.lock();
    const auto f = facts(*st);
    auto& rs = st->persisted.role_state;
    ack_changed = rs.refresh_ack(f);
    if (ack_changed && rs.transition_ack) {
      LOG.info("handover acknowledgement transition={} state={}", rs.transition_ack->id,
               rs.transition_ack->state == backend::AckState::Released ? "Released" : "Connected");
    }
    auto& req = out.request;
    req.app_version = options.app_version;
    req.os = options.os_label;
    if (st->persisted.config) req.config_version = st->persisted.config->config_version;
    // The lower of the two is reported: with revision 7 applied and 5 saved the backend hears 5,
    // so it is not told of a revision before that is saved. A local stop is held back in the same
    // way.
    req.applied_rev = std::min(rs.applied_rev, st->saved_applied_rev);
    req.role = rs.role;
    req.local_stop = rs.local_stop && st->saved_local_stop;
    req.executed_commands = rs.executed_commands;
    req.transition_ack = rs.transition_ack;
    req.input.state = input.state;
    req.input.device = input.device;
    req.input.devices = st->device_names;
    for (const auto& status : sink_statuses(*st, false)) req.sinks.push_back(backend::SinkWire::from(status));
    req.levels = backend::LevelsWire::from(levels);
    req.title = st->title.current;
    // What this heartbeat said travels with the reply into drive_in, which can then judge the
    // answer by what was sent instead of by a state that has moved on.
    out.sent.applied_rev = req.applied_rev;
    out.sent.local_stop = req.local_stop;
    out.sent.go_on_air_pending = st->go_on_air_in_flight != 0;
    // Read under the same lock as the request; a go-on-air request raises the epoch, so a
    // heartbeat built before it carries a smaller number.
    out.epoch = rs.epoch;
  }
  // Written after the state lock is released. This write is a reason why the function has to run
  // as a blocking job.
  if (ack_changed) (void)persist();
  return out;
}

asio::awaitable<void> Core::sleep_or_wake(std::shared_ptr<Core> core, Wait wait) {
  if (core->shutting_down.load()) co_return;
  // A shutdown that begins from here on still ends the wait at once: its
  // signal stays set for waits armed after it was given.
  wait = detail::pace_record(wait);
  runtime::Notified now(core->heartbeat_now);
  runtime::Signalled stop(core->shutdown_signal);
  runtime::Deadline due = runtime::Deadline::after(std::chrono::duration_cast<runtime::Clock::duration>(wait));
  // The result is the position of the argument that ended the wait: 0 a wake, 1 the shutdown, 2
  // the time running out.
  const std::size_t which = co_await runtime::async_wait_any(now, stop, due);
  if (which == 0) detail::pace_woken();
  if (which == 1) detail::pace_stopped();
}

asio::awaitable<void> Core::heartbeat_loop(std::shared_ptr<Core> core) {
  // Outlives the passes: the first unreadable token is read again at once, later attempts come at
  // least kTokenRetry apart.
  std::optional<util::SteadyTime> token_read_at;
  for (;;) {
    if (core->shutting_down.load()) co_return;
    std::optional<std::string> token;
    bool config_needed = false;
    bool unreadable = false;
    std::uint64_t generation = 0;
    {
      auto st = core->state.lock();
      // In stand-alone mode the token stays empty, so the loop sends nothing and looks again after
      // each idle wait or wake.
      if (!st->standalone()) token = st->device_token;
      unreadable = !st->standalone() && !st->device_token && st->token_unreadable;
      config_needed = st->config_needed;
      // Read together with the token, so both belong to one log-in; each reply of this pass is
      // checked against it.
      generation = st->login_generation;
    }
    if (!token) {
      if (unreadable && (!token_read_at || util::steady_now() - *token_read_at >= kTokenRetry)) {
        token_read_at = util::steady_now();
        auto read = core->handle.spawn_blocking([core, generation] { reread_token(core, generation); });
        joined(co_await read.async_join());
        // Goes round without sleeping, so a token just read is used at once. If there is still
        // none, the time noted above leads to the idle wait.
        continue;
      }
      co_await sleep_or_wake(core, kIdleWait);
      continue;
    }
    if (config_needed) {
      // The result is not needed: fetch_config records a failure in the state, and the heartbeat
      // goes out either way.
      auto fetch = fetch_config(core, *token, generation);
      (void)co_await std::move(fetch);
    }
    // Built after the fetch, so the heartbeat reports the configuration version that has just been
    // applied.
    auto build = core->handle.spawn_blocking([core] { return core->build_heartbeat(); });
    auto built = joined(co_await build.async_join());
    auto pending = core->backend.heartbeat(*token, built.request);
    auto reply = backend::Pending<backend::HeartbeatReply>::settle(co_await runtime::async_recv(pending.receiver()));
    // Stays in force when the reply turns out to belong to an earlier log-in.
    Wait wait = kDroppedWait;
    if (!reply) {
      wait = core->on_api_error_in(generation, std::move(reply).error()).second;
    } else {
      bool previous_login = false;
      {
        auto st = core->state.lock();
        previous_login = st->login_generation != generation;
      }
      if (previous_login) {
        LOG.info("heartbeat reply of a previous login dropped");
      } else {
        core->mark_reachable();
        bool fetch = false;
        {
          auto st = core->state.lock();
          // An accepted heartbeat is what withdraws the revoked mark again.
          st->backend.revoked = false;
          auto programme = std::move(reply.value().programme);
          // Cut before it is compared, so a long name that comes with each heartbeat is logged
          // when it changes and not each time.
          if (programme && backend::clean_name(*programme, backend::kProgrammeChars) &&
              st->programme != programme) {
            LOG.warn("the backend sent a name that was too long: cut field={} chars={}", "programme",
                     backend::kProgrammeChars);
          }
          st->programme = std::move(programme);
          // A reply without a version asks for nothing. With "a" cached and "b" in the reply, the
          // configuration counts as unconfirmed until confirm_config has run, and a fetch follows.
          if (reply.value().config_version &&
              (!st->persisted.config || st->persisted.config->config_version != *reply.value().config_version)) {
            st->config_unconfirmed = true;
            fetch = true;
          }
        }
        if (fetch) {
          // Fetched before the decision is driven, so the reply's role is decided on the
          // configuration it goes with.
          auto again = fetch_config(core, *token, generation);
          (void)co_await std::move(again);
        }
        // The core may have begun to shut down during the fetch; no further decision is started
        // then.
        if (core->shutting_down.load()) co_return;
        // Taken before the reply is moved into the decision.
        const auto next = reply.value().next_heartbeat_s;
        HeartbeatDecision decision{std::move(reply).value(), built.sent, built.epoch,
                                   std::make_shared<std::atomic<bool>>(false)};
        // The decision moves into the job, but this shared flag stays readable here. If it is set,
        // the loop asks again after kDroppedWait instead of at the backend's pace.
        auto dropped = decision.dropped;
        auto drive = core->handle.spawn_blocking(
            [core, generation, decision = std::move(decision)] { return core->drive_in(generation, decision); });
        (void)joined(co_await drive.async_join());
        wait = dropped->load() ? kDroppedWait : heartbeat_wait(next);
      }
    }
    core->signals->mark_changed();
    co_await sleep_or_wake(core, wait);
  }
}

// ---- going on air by request ----

asio::awaitable<util::Result<void, api::CoreError>> Core::kestrun_go_on_air(std::shared_ptr<Core> core) {
  std::optional<std::string> refresh_token;
  std::uint64_t generation = 0;
  {
    auto st = core->state.lock();
    // A fetch comes first when the configuration or the password is missing, or when the channel
    // is pending or unconfirmed. With a channel change in flight the last two do not count.
    const bool wanted = !st->persisted.config || !st->source_password ||
                        (!st->channel_change_in_flight && (st->persisted.channel_pending || st->config_unconfirmed));
    if (wanted && st->device_token) {
      refresh_token = st->device_token;
      generation = st->login_generation;
    }
  }
  if (refresh_token) {
    auto fetch = fetch_config(core, *refresh_token, generation);
    (void)co_await std::move(fetch);
  }
  std::string token;
  std::string device_id;
  std::uint64_t stamp = 0;
  {
    auto st = core->state.lock();
    // Checked after the fetch, which may have supplied what was missing, and under the same lock
    // as the stamp and the counter, so nothing can come between check and request.
    if (auto blocker = st->go_on_air_blocker()) co_return util::err(st->blocker_error(*blocker));
    token = st->device_token.value_or(std::string());
    device_id = st->persisted.device_id.value_or(std::string());
    // Raised first and then taken: with an epoch of 4 the request is stamped 5, and a heartbeat
    // built before it still carries 4.
    stamp = ++st->persisted.role_state.epoch;
    // A count, not a flag, so that of two overlapping requests the first to end does not hide the
    // other from build_heartbeat.
    ++st->go_on_air_in_flight;
    generation = st->login_generation;
  }
  auto pending = core->backend.go_on_air(token);
  auto reply = backend::Pending<backend::GoOnAirReply>::settle(co_await runtime::async_recv(pending.receiver()));
  {
    auto st = core->state.lock();
    // Lowered before the reply is looked at, so a failed request ends its pending state too; the
    // check keeps the count from dropping below zero.
    if (st->go_on_air_in_flight > 0) --st->go_on_air_in_flight;
  }
  if (!reply) co_return util::err(core->on_api_error(std::move(reply).error()).first);
  core->mark_reachable();
  const bool granted = reply.value().ownership.grants(device_id);
  LOG.info("go on air requested granted={}", granted);
  auto drive = core->handle.spawn_blocking(
      [core, generation, stamp, granted] { return core->drive_in(generation, GoOnAirDecision{stamp, granted}); });
  const bool ran = joined(co_await drive.async_join());
  if (ran) {
    auto st = core->state.lock();
    // Cleared only when drive_in returned true. A storage error stays, since going on air does not
    // mend it.
    if (!holds_storage_error(*st)) st->last_error.reset();
  }
  co_return util::Result<void, api::CoreError>{};
}

// ---- gain and input ----

bool Core::apply_locally(const role::Action& action) {
  auto drive = util::lock(drive_lock);
  {
    auto st = state.lock();
    // False tells set_gain_db and set_input_device to post the change to the backend instead.
    if (!st->standalone()) return false;
  }
  // Runs with the state unlocked but under the drive lock; the change comes first in the list,
  // followed by the action that saves it.
  execute({action, role::Action{role::Action::Persist{}}});
  return true;
}

asio::awaitable<util::Result<void, api::CoreError>> Core::post_desired(std::shared_ptr<Core> core,
                                                                      DesiredChange change) {
  std::string token;
  std::uint64_t generation = 0;
  {
    auto st = core->state.lock();
    if (!st->device_token) co_return util::err(api::CoreError::not_logged_in());
    token = *st->device_token;
    generation = st->login_generation;
  }
  std::optional<float> gain;
  std::optional<std::optional<std::string>> input;
  if (const auto* g = std::get_if<GainChange>(&change)) {
    gain = g->gain_db;
  } else {
    input = std::get<InputChange>(change).device;
  }
  auto pending = core->backend.set_desired(token, gain, input);
  auto reply = backend::Pending<backend::DesiredReply>::settle(co_await runtime::async_recv(pending.receiver()));
  if (!reply) co_return util::err(core->on_api_error(std::move(reply).error()).first);
  core->mark_reachable();
  // What is driven is the revision and the values of the reply, not the value that was asked for.
  DesiredDecision decision{reply.value().desired_rev, reply.value().desired};
  auto drive =
      core->handle.spawn_blocking([core, generation, decision] { return core->drive_in(generation, decision); });
  (void)joined(co_await drive.async_join());
  co_return util::Result<void, api::CoreError>{};
}

asio::awaitable<util::Result<void, api::CoreError>> Core::set_gain_db(std::shared_ptr<Core> core, float gain_db) {
  // Both ends are allowed: -30 and 20 pass, 20.5 is refused. NaN needs the finite check, because
  // it compares false with both bounds.
  if (!std::isfinite(gain_db) || gain_db < -30.0f || gain_db > 20.0f) {
    co_return util::err(api::CoreError::invalid_input(fmt::format("gain must be between {} and {} dB", -30.0f, 20.0f)));
  }
  auto job = core->handle.spawn_blocking(
      [core, gain_db] { return core->apply_locally(role::Action{role::Action::SetGain{gain_db}}); });
  const bool local = joined(co_await job.async_join());
  if (local) co_return util::Result<void, api::CoreError>{};
  auto post = post_desired(core, GainChange{gain_db});
  co_return co_await std::move(post);
}

asio::awaitable<util::Result<void, api::CoreError>> Core::set_input_device(std::shared_ptr<Core> core,
                                                                          std::optional<std::string> device) {
  auto job = core->handle.spawn_blocking(
      [core, device] { return core->apply_locally(role::Action{role::Action::SetInput{device}}); });
  const bool local = joined(co_await job.async_join());
  if (local) co_return util::Result<void, api::CoreError>{};
  auto post = post_desired(core, InputChange{std::move(device)});
  co_return co_await std::move(post);
}

}  // namespace kestrun_broadcaster_core::core
