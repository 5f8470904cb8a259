// The heartbeat loop of Kestrun mode and the error policy every backend call
// shares: the loop's pacing, each cycle's heartbeat built and sent, its reply
// handed to the role logic, the backend marked reachable or not, and a kept
// log-in's device token read again while the keychain cannot give it.
//
// Every reply is checked against the generations it was asked in when it
// arrives and again under the drive lock; decisions and their actions run as
// blocking jobs so that no worker waits for the drive or persist lock.

#include "core/core.hpp"
#include "core/backend_loop.hpp"
#include "core/backend_loop_testing.hpp"
#include "core/jobs.hpp"

#include "log/log.hpp"
#include "runtime/async.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

// The seam in use, if any; only touched under its mutex, so that a seam
// ending while a core still runs is never used afterwards.
std::mutex g_pace_mutex;
// Not owned. A new seam puts itself here, and a seam's destructor clears the pointer only while it
// still names that seam.
HeartbeatPaceForTesting* g_pace = nullptr;

}  // namespace

// ---- the device token of a kept log-in ----

void Core::reread_token(std::uint64_t generation) {
  // The keychain is asked, and its lock given back, before the state is locked, so that a slow
  // lookup does not hold up users of the state.
  auto store = secrets.lock();
  auto read = store->lookup(secrets::kDeviceToken);
  store.unlock();
  {
    auto st = state.lock();
    // The state may have moved on during the lookup. The answer is dropped when the login
    // generation differs, when the token is no longer marked unreadable, or when a token is
    // already there.
    if (st->login_generation != generation || !st->token_unreadable || st->device_token) return;
    switch (read.kind) {
      case secrets::SecretLookup::Kind::Found:
        st->token_unreadable.reset();
        // The mark is already cleared at this point, so an unusable token is not asked for again
        // by the loop.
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
        // The same failure as last time returns before mark_dirty, so repeated retries against a
        // silent keychain do not announce a change each time.
        if (*st->token_unreadable == read.text) return;
        st->token_unreadable = std::move(read.text);
        break;
    }
  }
  mark_dirty();
}

// ---- pacing ----

Wait heartbeat_wait(std::optional<double> next_heartbeat_s) {
  double s = next_heartbeat_s.value_or(10.0);
  // Must come before the clamp: NaN would pass through std::clamp, and rounding it gives no usable
  // number. Infinity therefore becomes 10 s, not 60 s. Of the finite values, 0.25 becomes 1 s, 300
  // becomes 60 s, and 2.5 gives 2,500,000,000 ns.
  if (!std::isfinite(s)) s = 10.0;
  s = std::clamp(s, 1.0, 60.0);
  return Wait(static_cast<Wait::rep>(std::llround(s * 1e9)));
}

ErrorClass classify(const backend::ApiError& error) {
  if (const auto* st = std::get_if<backend::ApiError::Status>(&error.kind)) {
    // Only a 401 without a code, or with one of these two codes, counts as a revocation. A 401
    // with another code is an ordinary backend error and does not mark the device revoked.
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
    case ErrorClass::Revoked: return std::chrono::seconds(60);
    case ErrorClass::Unreachable: return std::chrono::seconds(5);
    case ErrorClass::Backend: break;
  }
  return std::chrono::seconds(10);
}

// A divisor of 0 is taken as 1, since record divides by it.
HeartbeatPaceForTesting::HeartbeatPaceForTesting(unsigned divisor) : divisor_(divisor == 0 ? 1 : divisor) {
  std::lock_guard guard(g_pace_mutex);
  g_pace = this;
}
HeartbeatPaceForTesting::~HeartbeatPaceForTesting() {
  // A held wait goes on first: it holds the global mutex.
  released_.set();
  std::lock_guard guard(g_pace_mutex);
  if (g_pace == this) g_pace = nullptr;
}

std::vector<Wait> HeartbeatPaceForTesting::waits() const {
  std::lock_guard guard(mutex_);
  return waits_;
}

// Runs with g_pace_mutex held by pace_record. The seam's own mutex_ is given back before blocking,
// so a test can still call waits() or holding() during a hold. The list keeps the undivided value:
// with a divisor of 100, a 10 s wait is recorded as 10 s and slept as 100 ms.
Wait HeartbeatPaceForTesting::record(Wait computed) {
  bool hold = false;
  {
    std::lock_guard guard(mutex_);
    waits_.push_back(computed);
    // Reading and clearing in one step makes a hold apply to a single wait.
    hold = std::exchange(hold_, false);
  }
  if (hold) {
    holding_.store(true);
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

// The mutex stays locked through record, so the seam cannot be destroyed while in use: its
// destructor first frees a held wait, then queues for this mutex.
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
    // Logged only on the change from unreachable, not on each good reply.
    if (!st->backend.reachable) LOG.info("backend reachable");
    st->backend.reachable = true;
    st->backend.last_ok = util::rfc3339_now();
    st->backend.unreachable_since.reset();
    st->backend.last_error.reset();
  }
  signals->mark_changed();
}

// Without a generation the error is recorded whatever login is current; the heartbeat loop passes
// its own instead.
std::pair<api::CoreError, Wait> Core::on_api_error(backend::ApiError error) {
  return on_api_error_in(std::nullopt, std::move(error));
}

std::pair<api::CoreError, Wait> Core::on_api_error_in(std::optional<std::uint64_t> login_generation,
                                                     backend::ApiError error) {
  // The class and the text are taken first because the error is moved into the mapped one below.
  const ErrorClass kind = classify(error);
  const std::string text = error.display();
  api::CoreError mapped = api::CoreError::from(std::move(error));
  {
    auto st = state.lock();
    // An error from an earlier login is handed back but leaves the state untouched; the short wait
    // lets the next cycle start soon under the current login.
    if (login_generation && *login_generation != st->login_generation) return {mapped, kDroppedWait};
    switch (kind) {
      case ErrorClass::Revoked:
        if (!st->backend.revoked) LOG.warn("this device was revoked (a live broadcast keeps running)");
        // A 401 is still an answer, so the backend counts as reachable even though it refuses this
        // device.
        st->backend.reachable = true;
        st->backend.revoked = true;
        break;
      case ErrorClass::Unreachable:
        // Holds on the first failure only, so unreachable_since keeps the start of the outage and
        // the warning is given once. The second half covers a state that is not reachable but has
        // no start time yet.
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
    // These kinds are also kept in the general last_error, which mark_reachable does not clear;
    // backend.last_error takes every kind and is cleared by the next good reply.
    if (mapped.kind() == K::BroadcasterNotEnabled || mapped.kind() == K::SourcePasswordUnavailable ||
        mapped.kind() == K::DeviceRevoked) {
      st->last_error = mapped;
    }
    st->backend.last_error = mapped;
  }
  signals->mark_changed();
  return {mapped, error_wait(kind)};
}

// ---- heartbeats ----

HeartbeatBuilt Core::build_heartbeat() {
  // The engine is asked before the state is locked, so the lock is not held meanwhile.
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
      LOG.info("handover acknowledgement transition={} state={}", util::cut_for_log(rs.transition_ack->id),
               rs.transition_ack->state == backend::AckState::Released ? "Released" : "Connected");
    }
    auto& req = out.request;
    req.app_version = options.app_version;
    req.os = options.os_label;
    if (st->persisted.config) req.config_version = st->persisted.config->config_version;
    // Reports no more than what has been saved: with revision 7 applied and 5 saved, 5 is sent.
    // The local stop below follows the same rule and is reported only once saved.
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
    // What this request said travels with its reply into drive_in, since the state may have
    // changed by the time the answer comes.
    out.sent.applied_rev = req.applied_rev;
    out.sent.local_stop = req.local_stop;
    out.sent.go_on_air_pending = st->go_on_air_in_flight != 0;
    out.epoch = rs.epoch;
  }
  // Runs once the state lock is gone. The result is ignored, so a failed save does not keep the
  // heartbeat from being sent.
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
  // The index follows the argument order: 0 for a heartbeat wake-up, 1 for shutdown, 2 for the
  // deadline. The notes below depend on it.
  const std::size_t which = co_await runtime::async_wait_any(now, stop, due);
  if (which == 0) detail::pace_woken();
  if (which == 1) detail::pace_stopped();
}

// Takes the core by value, so the coroutine keeps it alive. Each use of the state lock sits in a
// block of its own that ends before the next co_await; values needed later are copied out first.
asio::awaitable<void> Core::heartbeat_loop(std::shared_ptr<Core> core) {
  std::optional<util::SteadyTime> token_read_at;
  for (;;) {
    if (core->shutting_down.load()) co_return;
    std::optional<std::string> token;
    bool config_needed = false;
    bool unreadable = false;
    std::uint64_t generation = 0;
    {
      auto st = core->state.lock();
      // In stand-alone mode the token stays empty, so the loop only idles and looks again after
      // kIdleWait.
      if (!st->standalone()) token = st->device_token;
      unreadable = !st->standalone() && !st->device_token && st->token_unreadable;
      config_needed = st->config_needed;
      generation = st->login_generation;
    }
    if (!token) {
      // The first read goes at once, later ones at least 5 s apart. The time is noted before the
      // read, so a read that takes 3 s leaves about 2 s of idling.
      if (unreadable && (!token_read_at || util::steady_now() - *token_read_at >= kTokenRetry)) {
        token_read_at = util::steady_now();
        auto read = core->handle.spawn_blocking([core, generation] { core->reread_token(generation); });
        joined(co_await read.async_join());
        // Goes round without sleeping, so a token just read is used at once; if there is still
        // none, the retry limit leads to the idle wait.
        continue;
      }
      co_await sleep_or_wake(core, kIdleWait);
      continue;
    }
    if (config_needed) {
      // The fetch's result is ignored here: the heartbeat goes out even when it fails.
      auto fetch = fetch_config(core, *token, generation);
      (void)co_await std::move(fetch);
    }
    auto build = core->handle.spawn_blocking([core] { return core->build_heartbeat(); });
    auto built = joined(co_await build.async_join());
    auto pending = core->backend.heartbeat(*token, built.request);
    auto reply = backend::Pending<backend::HeartbeatReply>::settle(co_await runtime::async_recv(pending.receiver()));
    Wait wait = kDroppedWait;
    if (reply) {
      // An identifier cannot be cut and still match: the reply is refused
      // whole, as one that cannot be decoded, before any of it is used.
      if (const auto field = role::refused_identifier(reply.value())) {
        reply = util::err(backend::ApiError::bad_reply(
            fmt::format("the heartbeat reply holds an identifier over {} characters or with a control character ({})",
                        role::kMaxIdentifierChars, *field)));
      }
    }
    // A reply refused just above arrives here too and gets the same treatment as a failed call.
    if (!reply) {
      wait = core->on_api_error_in(generation, std::move(reply).error()).second;
    } else {
      bool previous_login = false;
      {
        auto st = core->state.lock();
        // A reply from an earlier login must not touch the state; wait keeps its initial
        // kDroppedWait, so the next cycle follows in 300 ms.
        previous_login = st->login_generation != generation;
      }
      if (previous_login) {
        LOG.info("heartbeat reply of a previous login dropped");
      } else {
        core->mark_reachable();
        bool fetch = false;
        {
          auto st = core->state.lock();
          // An accepted reply lifts the revocation that an earlier 401 set.
          st->backend.revoked = false;
          auto programme = std::move(reply.value().programme);
          // The stored name went through clean_name in its own cycle, so comparing after cleaning
          // keeps an overlong name that repeats in each reply from being logged again.
          if (programme && backend::clean_name(*programme, backend::kProgrammeChars) &&
              st->programme != programme) {
            LOG.warn("the backend sent a name that was too long: cut field={} chars={}", "programme",
                     backend::kProgrammeChars);
          }
          st->programme = std::move(programme);
          if (reply.value().config_version &&
              (!st->persisted.config || st->persisted.config->config_version != *reply.value().config_version)) {
            // Only noted under the lock; the fetch waits until the lock is gone.
            st->config_unconfirmed = true;
            fetch = true;
          }
        }
        if (fetch) {
          auto again = fetch_config(core, *token, generation);
          (void)co_await std::move(again);
        }
        if (core->shutting_down.load()) co_return;
        // Copied out now, because the reply is moved into the decision on the next line.
        const auto next = reply.value().next_heartbeat_s;
        HeartbeatDecision decision{std::move(reply).value(), built.sent, built.epoch,
                                   std::make_shared<std::atomic<bool>>(false)};
        // The decision itself moves into the job, so this second pointer to the flag is what the
        // loop reads once the job has ended. A set flag picks the 300 ms wait over the backend's
        // pace.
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

}  // namespace kestrun_broadcaster_core::core
