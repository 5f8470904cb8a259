// g++ 12 sees the CloudError inside a reply handed back by a failed one-shot
// send as maybe uninitialised when that reply holds a status (a false
// report, from its inlining of the variant's move).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "link/runner.hpp"

#include "log/log.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "util/clock.hpp"
#include "util/jitter.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace kestrun_broadcaster_cloud::link {
namespace {

namespace kb = kestrun_broadcaster_core;
namespace rt = kestrun_broadcaster_core::runtime;
using std::chrono::seconds;

// The link thread may still log while the process exits: its target is
// never destroyed.
const kb::log::Target& link_log() {
  static const auto* target = new kb::log::Target("kestrun_broadcaster_cloud::link");
  return *target;
}

// The longest a start reply's device code is used, and its lifetime when the
// reply names none that is usable.
constexpr Duration kLongestCodeLife = seconds(3600);
constexpr Duration kDefaultCodeLife = seconds(900);
// The exponent of the retry delay stops here.
constexpr unsigned kMaxBackoffExponent = 16;

// Suspends the caller until the client's answer arrives; `run` awaits each step in turn, so
// meanwhile no further request is taken and a stop is noticed only once the step has ended.
template <typename T>
asio::awaitable<client::CallResult<T>> settle(client::Pending<T> pending) {
  auto received = co_await rt::async_recv(pending.receiver());
  co_return client::Pending<T>::settle(std::move(received));
}

// Needs min_interval <= max_interval, which `std::clamp` takes for granted.
Duration clamp_interval(Duration d, const CloudConfig& config) {
  return std::clamp<Duration>(d, config.min_interval, config.max_interval);
}

// Only an error that carries an HTTP status can name a Retry-After; for a network failure or an
// unreadable reply there is no floor and `backoff` alone decides.
std::optional<Duration> retry_floor(const client::ApiError& error) {
  const auto* status = error.as_status();
  if (status == nullptr || !status->retry_after) return std::nullopt;
  return whole_seconds(*status->retry_after);
}

// A duration as a log field: seconds with their fraction, "5.2s".
std::string debug_duration(Duration d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// An optional text as a log field: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  kb::util::append_debug_quoted(out, *text);
  out += ")";
  return out;
}

// An asker that has gone drops its answer.
void answer(rt::OneshotSender<LinkReply>& reply, LinkReply value) {
  if (reply.is_closed()) return;
  auto sent = reply.send(std::move(value));
  (void)sent;
}

// Stops at the top instead of wrapping: a count back at 0 would read as "no failures" in `tick`
// and let early heartbeats through.
std::uint32_t plus_one(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// False for a null or non-object value, a missing key and a value that is no string, so a snapshot
// that could not be written matches nothing.
bool is_text(const payload::Json& value, const char* key, std::string_view text) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The fallback also serves when the snapshot is null or its name is blank once trimmed.
std::string device_name_of(const payload::Json& snapshot, const std::string& fallback) {
  if (snapshot.is_object()) {
    const auto it = snapshot.find("deviceName");
    if (it != snapshot.end() && it->is_string()) {
      std::string name = kb::util::trim_unicode(it->get_ref<const std::string&>());
      if (!name.empty()) return name;
    }
  }
  return fallback;
}

}  // namespace

// 404 and 429 are settled before the detail is looked at, so their own errors win over any text
// the cloud sent along. The last line relies on an error being one of three kinds: net, status or
// bad reply.
CloudError map_err(const client::ApiError& error) {
  if (const auto* net = error.as_net()) return CloudError::backend_unreachable(net->text);
  if (const auto* status = error.as_status()) {
    if (status->status == 404) return CloudError::cloud_unavailable();
    if (status->status == 429) return CloudError::rate_limited();
    if (status->detail) return CloudError::backend(*status->detail);
    return CloudError::backend(error.display());
  }
  return CloudError::backend("unexpected reply: " + error.as_bad_reply()->text);
}

Runner::Runner(CloudConfig cfg, client::CloudClient cl, secrets::TokenStore store, std::shared_ptr<Device> dev,
               rt::WatchSender<CloudStatus> tx)
    : config(std::move(cfg)),
      client(std::move(cl)),
      token_store(std::move(store)),
      device(std::move(dev)),
      status_tx(std::move(tx)) {}

// Runs on the starting thread, before the loop exists. Only the client can make it fail; trouble
// with the link file or the keychain ends up in the state and the status instead.
kb::util::Result<Runner, std::string> Runner::create_with(std::shared_ptr<Device> dev, CloudConfig cfg,
                                                          std::shared_ptr<kb::secrets::Keyring> keychain) {
  const std::string user_agent = "KestrunBroadcaster/" + cfg.app_version;
  auto cl = client::CloudClient::create(cfg.base_url, user_agent, cfg.extra_ca);
  if (!cl) return kb::util::err(std::move(cl).error());
  auto store = keychain ? secrets::TokenStore::open_with(cfg.data_dir, cfg.file_only, std::move(keychain))
                        : secrets::TokenStore::open(cfg.data_dir, cfg.file_only);
  // The channel's first receiver goes at once; the handle subscribes its own.
  auto channel = rt::watch<CloudStatus>(CloudStatus{});
  // `cfg` is moved from here on, so the code below reads `r.config`.
  Runner r(std::move(cfg), std::move(cl).value(), std::move(store), std::move(dev), std::move(channel.first));

  r.state_file.path = r.config.data_dir / state::kLinkFileName;
  // When nothing can be read the link starts from a default record.
  r.link_file =
      kb::util::read_json<state::LinkFile>(r.state_file.path, state::kMaxLinkFileBytes).value_or(state::LinkFile{});

  // The file says whether the device is linked and the store holds the token; the branches below
  // bring the two into agreement before the first status is published.
  const auto lookup = r.token_store.lookup();
  if (r.link_file.state == state::Persisted::Linked) {
    switch (lookup.kind) {
      case secrets::TokenLookup::Kind::Found:
        r.token = lookup.token;
        break;
      case secrets::TokenLookup::Kind::Missing:
        link_log().warn("cloud link: linked, but the token is gone: unlinked");
        // A failed save is ignored: the next start would find the same mismatch and settle it the
        // same way.
        r.link_file = state::LinkFile{};
        (void)r.state_file.save(r.link_file);
        break;
      case secrets::TokenLookup::Kind::NoAnswer:
        link_log().warn("cloud link: {}; keeping the link and retrying", lookup.reason);
        // A set `keychain_retry` means "linked, but the token cannot be read for now": `status`
        // says linked, `link_start` refuses, and `tick` looks again once kKeychainRetry has passed
        // since this moment.
        r.keychain_retry = kb::util::steady_now();
        r.last_error = CloudError::storage(lookup.reason);
        break;
    }
  } else if (lookup.kind == secrets::TokenLookup::Kind::Found) {
    // A token without a link is of no use to anyone.
    r.token_store.remove();
  }

  // Read before `publish`, because the first status already names the mode.
  r.mode = payload::mode_of(r.device->snapshot());
  // Due at once: with a token and in standalone mode the loop's first wait is cut short and the
  // first tick sends a heartbeat.
  r.next_heartbeat = kb::util::steady_now();
  r.heartbeat_interval = r.config.default_interval;
  r.publish();
  if (r.token) link_log().info("cloud link: linked device_id={}", debug_optional(r.link_file.device_id));
  return r;
}

// Owns the whole link state for the life of the thread. Each turn handles one request or one tick
// to its end and then publishes, so the steps never overlap and the state needs no lock.
asio::awaitable<void> Runner::run(Runner runner, rt::Receiver<Msg> requests, rt::WatchReceiver<bool> stop) {
  for (;;) {
    const Instant now = kb::util::steady_now();
    // No wait is longer than one tick, so that mode changes and levels are noticed; a nearer poll,
    // expiry or heartbeat shortens it.
    Instant due = later(now, runner.config.tick);
    if (runner.linking) {
      due = std::min({due, runner.linking->next_poll, runner.linking->expires});
    } else if (runner.token && runner.mode == payload::Mode::Standalone) {
      // The same condition as for sending in `tick`. Without it an overdue heartbeat that `tick`
      // holds back would cut every wait to nothing and the loop would spin.
      due = std::min(due, runner.next_heartbeat);
    }
    // The timer runs on the real clock: the same distance from now.
    const auto wait = std::chrono::duration_cast<rt::Clock::duration>(elapsed(now, due));
    rt::Recv<rt::Receiver<Msg>> request(requests);
    rt::Changed<bool> stopping(stop);
    rt::Deadline timer(std::chrono::time_point_cast<rt::Clock::duration>(later(rt::Clock::now(), wait)));
    // The result is the position in the argument list: 0 for a request, 1 for the stop channel, 2
    // for the timer.
    const std::size_t which = co_await rt::async_wait_any(request, stopping, timer);
    // Both a sent value and a dropped sender end up here, and the value is not looked at.
    if (which == 1) break;
    if (which == 0) {
      auto msg = request.take();
      if (!msg) break;  // every handle is gone
      co_await runner.handle(std::move(msg).value());
    } else {
      co_await runner.tick();
    }
    runner.publish();
  }
  link_log().info("cloud link: stopped");
}

// Only a link start can answer with an error. Cancel and unlink answer with the status, and
// trouble during an unlink shows in its `last_error`.
asio::awaitable<void> Runner::handle(Msg msg) {
  Result<void> result;
  switch (msg.kind) {
    case Msg::Kind::LinkStart:
      result = co_await link_start();
      break;
    case Msg::Kind::LinkCancel:
      // A cancel with nothing pending changes nothing, so an earlier `last_error` stays visible.
      // The cloud is not told; the device code is just forgotten.
      if (linking) {
        linking.reset();
        link_log().info("cloud link: linking cancelled");
        last_error.reset();
      }
      break;
    case Msg::Kind::Unlink:
      co_await unlink();
      break;
  }
  // Published first: an asker that reads the status after its answer sees
  // at least the state of the answer.
  publish();
  if (msg.reply) {
    if (result) {
      answer(*msg.reply, status());
    } else {
      answer(*msg.reply, kb::util::err(std::move(result).error()));
    }
  }
}

// Gets a code pair from the cloud and leaves the attempt in `linking`; the polling is done later
// by `tick`. A failure goes to the asker alone and is not kept in `last_error`.
asio::awaitable<Result<void>> Runner::link_start() {
  // Read afresh, since `mode` may be as old as the last tick.
  const payload::Json snapshot = device->snapshot();
  mode = payload::mode_of(snapshot);
  if (mode != payload::Mode::Standalone) co_return kb::util::err(CloudError::not_standalone());
  // A token that cannot be read at the moment still counts as linked; a second link would
  // overwrite it.
  if (token || keychain_retry) co_return kb::util::err(CloudError::already_linked());
  // A repeated start keeps the pending attempt, and the answer shows the code already on display.
  if (linking) co_return Result<void>{};

  client::LinkStartRequest request{device_name_of(snapshot, config.device_name), config.os_label,
                                   config.app_version};
  auto reply = co_await settle(client.link_start(request));
  if (!reply) {
    link_log().warn("cloud link: link/start failed: {}", reply.error().display());
    co_return kb::util::err(map_err(reply.error()));
  }
  // Taken after the reply, so that the lifetime and the first interval count from the moment the
  // code arrived.
  const Instant now = kb::util::steady_now();
  client::LinkStart start = std::move(reply).value();
  // With neither field usable the code lives 900 s and is polled at the default interval; a
  // polling interval the cloud does name is still held between the configured bounds.
  const Duration lifetime = positive_seconds(start.expires_in, kLongestCodeLife).value_or(kDefaultCodeLife);
  const Duration interval =
      clamp_interval(positive_seconds(start.interval, kLongestDelay).value_or(config.default_interval), config);
  std::string complete = start.verification_url;
  if (start.verification_url_complete && (start.verification_url_complete->starts_with("https://") ||
                                          start.verification_url_complete->starts_with("http://"))) {
    complete = *start.verification_url_complete;
  }
  // The user code is on the screen anyway and expires within the hour.
  link_log().info("cloud link: waiting for approval user_code={}", start.user_code);

  Linking pending;
  pending.device_code = std::move(start.device_code);
  pending.user_code = std::move(start.user_code);
  pending.verification_url = std::move(start.verification_url);
  pending.verification_url_complete = std::move(complete);
  // The wall clock is for display only; expiry is decided by `expires` on the steady clock, which
  // a clock change does not move.
  pending.expires_at = kb::util::rfc3339(
      kb::util::system_now() + std::chrono::duration_cast<kb::util::SystemTime::duration>(lifetime));
  pending.expires = later(now, lifetime);
  pending.interval = interval;
  pending.next_poll = later(now, interval);
  pending.failures = 0;
  // Set only when every field is filled, and from here on `status` reports linking.
  linking = std::move(pending);

  last_ok = kb::util::rfc3339_now();
  last_error.reset();
  // The old revocation is forgotten now, so an attempt that is later cancelled or expires ends as
  // unlinked and not as revoked again.
  if (link_file.state == state::Persisted::Revoked) {
    link_file = state::LinkFile{};
    (void)save();
  }
  co_return Result<void>{};
}

// Ends with no link on this device whatever the cloud or the keychain answers; failures only
// decide what `last_error` says. It also runs through when nothing was linked.
asio::awaitable<void> Runner::unlink() {
  linking.reset();
  // Noted before the reset, because the look at the keychain further down depends on it.
  const bool retry_pending = keychain_retry.has_value();
  keychain_retry.reset();
  last_error.reset();

  std::optional<std::string> held = std::move(token);
  // Moving from an optional leaves it engaged with a moved-from string, so without this reset the
  // link would still count as holding a token.
  token.reset();
  bool offline = false;
  if (!held && retry_pending) {
    // The cloud still counts this device as linked: one more look for the
    // token (the keychain is given its usual 3 s), so that the cloud can be
    // told; without it the unlink is local only, and the status says so.
    auto lookup = token_store.lookup();
    if (lookup.kind == secrets::TokenLookup::Kind::Found) {
      held = std::move(lookup.token);
    } else {
      link_log().warn("cloud link: unlink/ not sent: the token could not be read; forgetting the link here anyway");
      offline = true;
    }
  }
  if (held) {
    auto done = co_await settle(client.unlink(*held));
    if (done) {
      last_ok = kb::util::rfc3339_now();
    } else {
      link_log().warn("cloud link: unlink/ failed ({}); forgetting the token here anyway", done.error().display());
      offline = true;
    }
  }
  // Set after the reset above and before the save: if the save fails too, the storage error
  // replaces this one.
  if (offline) last_error = CloudError::unlink_offline();
  token_store.remove();
  link_file = state::LinkFile{};
  if (auto saved = save(); !saved) last_error = std::move(saved).error();
  link_log().info("cloud link: unlinked");
}

// One round of timed work: notice the core's mode, sample the levels, retry the keychain, then
// either drive a pending link or send a heartbeat.
asio::awaitable<void> Runner::tick() {
  payload::Json snapshot = device->snapshot();
  const payload::Mode seen = payload::mode_of(snapshot);
  if (seen != mode) {
    link_log().info("cloud link: core mode changed mode={}", payload::debug_text(seen));
    mode = seen;
    // The time set before the mode changed may lie far ahead, so a return to standalone is
    // reported in this same tick.
    if (seen == payload::Mode::Standalone) next_heartbeat = kb::util::steady_now();
  }
  // Sampled while a token is held, even when no heartbeat is due, so that the next one can report
  // on the time between.
  if (token) levels_window.add(device->levels());

  const Instant now = kb::util::steady_now();
  if (keychain_retry && elapsed(*keychain_retry, now) >= kKeychainRetry) {
    auto lookup = token_store.lookup();
    switch (lookup.kind) {
      case secrets::TokenLookup::Kind::Found:
        link_log().info("cloud link: the keychain answered; link active again");
        token = std::move(lookup.token);
        keychain_retry.reset();
        last_error.reset();
        // Together with the token this makes the heartbeat below due in this very tick, provided
        // the core is standalone.
        next_heartbeat = now;
        break;
      case secrets::TokenLookup::Kind::Missing:
        link_log().warn("cloud link: the token is gone: unlinked");
        keychain_retry.reset();
        last_error.reset();
        link_file = state::LinkFile{};
        (void)save();
        break;
      case secrets::TokenLookup::Kind::NoAnswer:
        // The next try counts from this one, so a silent keychain is asked at most once per
        // kKeychainRetry.
        keychain_retry = now;
        // Locked now, silent before (or the other way round): the status says which.
        last_error = CloudError::storage(lookup.reason);
        break;
    }
  }

  if (linking) {
    // Expiry goes first: when a poll is due at the same moment, a dead code is not sent.
    if (now >= linking->expires) {
      link_log().info("cloud link: the code expired");
      linking.reset();
      last_error = CloudError::link_expired();
    } else if (now >= linking->next_poll) {
      co_await poll();
    }
    // No heartbeat goes out in a tick that began with a pending link, even if the poll has just
    // completed it; the next turn sends it.
    co_return;
  }

  if (token && mode == payload::Mode::Standalone) {
    // Compared with the signature of the last heartbeat sent, so a change that is undone before
    // the spacing has passed sends nothing early.
    std::string signature = payload::signature(snapshot);
    const bool changed = signature != last_signature;
    // A change may go ahead of schedule, but neither within the spacing nor while failures are
    // being backed off. With a spacing of 5 s, a change 2 s after a heartbeat waits for the first
    // tick at 5 s or later.
    const bool early = changed && heartbeat_failures == 0 && last_heartbeat &&
                       elapsed(*last_heartbeat, now) >= config.change_spacing;
    const bool due = now >= next_heartbeat;
    if (early || due) co_await heartbeat(std::move(snapshot), std::move(signature));
  }
}

// Asks once whether the code was approved. 410, 403 and 404 end the attempt; other failures keep
// it and are retried until the code expires.
asio::awaitable<void> Runner::poll() {
  const std::string code = linking->device_code;
  auto answer = co_await settle(client.link_poll(code));
  const Instant now = kb::util::steady_now();
  if (!linking) co_return;

  if (answer) {
    last_ok = kb::util::rfc3339_now();
    // An answer without a record means the approval is still open.
    if (answer.value()) {
      client::Linked record = std::move(*answer.value());
      // Cleared before `linked` runs, since a pending attempt outranks the token in `status`. The
      // record was moved out first and does not depend on it.
      linking.reset();
      co_await linked(std::move(record));
      co_return;
    }
    last_error.reset();
    // Only the failure count starts over; an interval widened by a 429 stays wide for this
    // attempt.
    linking->failures = 0;
    linking->next_poll = later(now, linking->interval);
    co_return;
  }

  const client::ApiError& error = answer.error();
  const auto* status = error.as_status();
  if (status != nullptr && status->status == 410) {
    link_log().info("cloud link: the code expired");
    linking.reset();
    last_error = CloudError::link_expired();
    co_return;
  }
  if (status != nullptr && status->status == 403) {
    link_log().info("cloud link: the link was refused");
    linking.reset();
    last_error = CloudError::link_denied();
    co_return;
  }
  if (status != nullptr && status->status == 404) {
    link_log().warn("cloud link: link/poll answered 404: the service is off");
    linking.reset();
    last_error = CloudError::cloud_unavailable();
    co_return;
  }

  link_log().warn("cloud link: link/poll failed: {}", error.display());
  last_error = map_err(error);
  const std::uint32_t failures = plus_one(linking->failures);
  const Duration delay = backoff(failures, retry_floor(error), config.backoff_cap);
  if (status != nullptr && status->status == 429) {
    // The wider interval is set before the next poll is timed, so it already holds for that one.
    linking->interval = std::min<Duration>(linking->interval + kRateLimitStep, config.max_interval);
  }
  linking->failures = failures;
  // Backing off never makes polling faster: with an interval of 5 s and a delay of 2 s the next
  // poll comes after 5 s.
  linking->next_poll = later(now, std::max(linking->interval, delay));
}

// Stores the token, then the link file, and only then takes the token into use. Cut off between
// the first two, the next start finds a token without a link and removes it.
asio::awaitable<void> Runner::linked(client::Linked record) {
  auto stored = token_store.set(record.token);
  if (!stored) {
    const std::string text = std::move(stored).error();
    link_log().error("cloud link: storing the token failed: {}", text);
    // The cloud must not keep a token that this device cannot keep.
    auto done = co_await settle(client.unlink(record.token));
    if (!done) link_log().warn("cloud link: unlinking the unusable token failed: {}", done.error().display());
    last_error = CloudError::storage(text);
    co_return;
  }

  // Built from scratch, so command ids recorded under an earlier link do not carry over.
  state::LinkFile file;
  file.state = state::Persisted::Linked;
  file.device_id = record.device_id;
  file.email = record.account.email;
  file.linked_at = kb::util::rfc3339_now();
  link_file = std::move(file);
  if (auto saved = save(); !saved) {
    // Undoes the stored token both here and in the cloud: without a saved record the next start
    // would not treat this device as linked.
    token_store.remove();
    (void)co_await settle(client.unlink(record.token));
    link_file = state::LinkFile{};
    last_error = std::move(saved).error();
    co_return;
  }

  link_log().info("cloud link: linked device_id={}", record.device_id);
  // Set last, because the token is what makes `status` say linked and `tick` send heartbeats.
  token = std::move(record.token);
  last_error.reset();
  heartbeat_failures = 0;
  on_air = false;
  heartbeat_interval = config.default_interval;
  next_heartbeat = kb::util::steady_now();
}

// Sends one report and plans the next. Success takes the pace from the reply and runs its
// commands, 401 ends the link, and any other failure backs off.
asio::awaitable<void> Runner::heartbeat(payload::Json snapshot, std::string signature) {
  if (!token) co_return;
  const std::string bearer = *token;
  // A copy of exactly what the cloud is told now; `commands` changes the live list and needs this
  // one to know which ids may be forgotten.
  const std::vector<std::string> reported = link_file.executed;

  payload::Json levels = levels_window.take(device->levels());
  const payload::Json body =
      payload::heartbeat_body(snapshot, std::move(levels), config.app_version, config.os_label, reported);
  const bool this_on_air = is_text(body, "role", "on_air");

  const Instant start = kb::util::steady_now();
  // Noted before the call, so a failed heartbeat also counts for the spacing and the signature;
  // its retry builds a fresh body anyway.
  last_heartbeat = start;
  last_signature = std::move(signature);

  auto outcome = co_await settle(client.heartbeat(bearer, body));
  if (outcome) {
    last_ok = kb::util::rfc3339_now();
    last_error.reset();
    heartbeat_failures = 0;
    on_air = this_on_air;
    const client::HeartbeatReply reply = std::move(outcome).value();
    Duration interval = config.default_interval;
    // A missing or unusable value falls back to the default interval, and the clamp below then
    // applies to either.
    if (reply.next_heartbeat_s) interval = positive_seconds(*reply.next_heartbeat_s, kLongestDelay).value_or(interval);
    heartbeat_interval = clamp_interval(interval, config);
    const bool took = co_await commands(reply.commands, reported);
    // After new commands the next heartbeat follows at the shortest interval, which reports their
    // ids soon; otherwise jitter spreads the heartbeats.
    const Duration wait = took ? Duration(config.min_interval) : kb::util::jitter(heartbeat_interval, 0.1);
    next_heartbeat = later(kb::util::steady_now(), wait);
    co_return;
  }

  const client::ApiError& error = outcome.error();
  const auto* status = error.as_status();
  if (status != nullptr && status->status == 401) {
    link_log().warn("cloud link: the account removed this device ({}); streaming is not affected", error.display());
    token.reset();
    token_store.remove();
    // Revoked rather than a fresh record: the e-mail address stays, and `status` keeps showing it
    // until a new link is started or an unlink clears it.
    link_file.state = state::Persisted::Revoked;
    link_file.executed.clear();
    last_error.reset();
    (void)save();
    co_return;
  }

  heartbeat_failures = plus_one(heartbeat_failures);
  // The on-air cap applies if either the last accepted heartbeat or this failed one said on air,
  // so a failure while going on air or leaving it is retried at that pace. It can only shorten the
  // general cap.
  const Duration cap = (on_air || this_on_air)
                           ? std::min<Duration>(config.backoff_cap_on_air, config.backoff_cap)
                           : Duration(config.backoff_cap);
  const Duration delay = backoff(heartbeat_failures, retry_floor(error), cap);
  link_log().warn("cloud link: heartbeat failed: {} failures={} retry_in={}", error.display(), heartbeat_failures,
                  debug_duration(delay));
  last_error = map_err(error);
  // Counted from the start of the call: with a delay of 10 s and a call that failed after 4 s, the
  // retry comes 6 s later.
  next_heartbeat = later(start, delay);
}

// Runs each command at most once by recording its id on disk first. With a and b recorded and
// reported, a reply listing b and c drops a, skips b, saves b and c, then runs c. True means
// something new was listed, even if it could not be run.
asio::awaitable<bool> Runner::commands(const std::vector<client::Command>& list,
                                       const std::vector<std::string>& reported) {
  std::vector<std::string> listed;
  listed.reserve(list.size());
  for (const auto& c : list) listed.push_back(c.id);

  auto& executed = link_file.executed;
  const std::size_t before = executed.size();
  // An id may go only when the cloud has been told of it and no longer lists it; dropped sooner,
  // its command would run again.
  std::erase_if(executed, [&](const std::string& id) { return contains(reported, id) && !contains(listed, id); });
  const bool dropped = executed.size() != before;

  // Points into `list`, which the caller keeps alive until this coroutine has ended.
  std::vector<const client::Command*> taken;
  std::size_t too_long = 0;
  for (const auto& c : list) {
    // An id already recorded, or taken earlier in this reply, is in the list.
    if (c.id.empty() || contains(executed, c.id)) continue;
    if (kb::util::longer_than(c.id, kCommandIdChars)) {
      ++too_long;
      continue;
    }
    // Recorded at once, so a second entry with the same id in this reply is skipped.
    executed.push_back(c.id);
    taken.push_back(&c);
  }
  if (too_long > 0) {
    link_log().warn("cloud link: dashboard commands ignored: their ids are longer than {} characters count={}",
                    kCommandIdChars, too_long);
  }
  if (!taken.empty() && executed.size() > kExecutedLimit) {
    // Oldest first, but never an id this reply lists: forgetting it would run
    // its command again on the next heartbeat that lists it.
    std::size_t excess = executed.size() - kExecutedLimit;
    std::vector<std::string> kept;
    kept.reserve(executed.size());
    for (auto& id : executed) {
      // Two ids over the limit means that the first two unlisted ones go. If the reply lists too
      // many of them, the list stays over the limit.
      if (excess > 0 && !contains(listed, id)) {
        --excess;
        continue;
      }
      kept.push_back(std::move(id));
    }
    executed = std::move(kept);
  }

  if (!taken.empty() || dropped) {
    // Saved before anything runs: a crash in between loses a command instead of repeating it at
    // the next start. If only old ids were dropped, a failed save stops nothing.
    auto saved = save();
    if (!saved && !taken.empty()) {
      // Their ids stay recorded in memory: a command that may have been
      // half-remembered is never run, now or later.
      link_log().error("cloud link: commands not executed: their ids could not be saved");
      co_return true;
    }
  }
  // One after another in the order of the reply; a go-on-air holds up those behind it, for at most
  // its timeout.
  for (const auto* c : taken) co_await execute(*c);
  co_return !taken.empty();
}

// Returns nothing to the caller: a command that is ignored, refused or timed out is logged, and
// its id stays recorded, so it is not tried again.
asio::awaitable<void> Runner::execute(const client::Command& command) {
  // Read anew for each command, because the one before it may have changed the mode. A null
  // snapshot counts as not standalone.
  const payload::Json snapshot = device->snapshot();
  if (!is_text(snapshot, "mode", "standalone")) {
    link_log().warn("cloud link: dashboard command ignored: not in standalone mode id={} kind={}",
                    kb::util::cut_for_log(command.id), kb::util::cut_for_log(command.type));
    co_return;
  }
  if (command.type == "stop") {
    link_log().warn("cloud link: stop requested from the dashboard id={}", kb::util::cut_for_log(command.id));
    // Runs on the link thread, so the link does nothing else until the core has stopped.
    device->local_stop();
    co_return;
  }
  if (command.type == "go_on_air") {
    link_log().info("cloud link: go on air requested from the dashboard id={}", kb::util::cut_for_log(command.id));
    const auto due = later(rt::Clock::now(), config.go_on_air_timeout);
    // A task of its own on this run time, so that the wait can end while the
    // core's operation goes on to its end.
    auto task = rt::Handle::current().spawn(device->go_on_air());
    auto outcome = co_await task.async_join_until(std::chrono::time_point_cast<rt::Clock::duration>(due));
    // Three layers: an empty outcome is the timeout, an error in it is the task itself failing,
    // and an error in its value is the core's refusal.
    if (!outcome) {
      link_log().warn("cloud link: go on air from the dashboard timed out id={}", kb::util::cut_for_log(command.id));
    } else if (!*outcome) {
      link_log().warn("cloud link: go on air from the dashboard refused: {} id={}", outcome->error().description,
                      kb::util::cut_for_log(command.id));
    } else if (!outcome->value()) {
      link_log().warn("cloud link: go on air from the dashboard refused: {} id={}", outcome->value().error(),
                      kb::util::cut_for_log(command.id));
    }
    co_return;
  }
  link_log().warn("cloud link: unknown dashboard command ignored id={} kind={}", kb::util::cut_for_log(command.id),
                  kb::util::cut_for_log(command.type));
}

// Derives the state from what is held instead of storing it. The order matters: a pending link
// comes first, then a token or a keychain retry, and only then the persisted record.
CloudStatus Runner::status() const {
  CloudStatus s;
  if (linking) {
    s.state = LinkState::Linking;
  } else if (token || keychain_retry) {
    s.state = LinkState::Linked;
  } else if (link_file.state == state::Persisted::Revoked) {
    s.state = LinkState::Revoked;
  } else {
    s.state = LinkState::Unlinked;
  }
  if (s.state == LinkState::Linking) {
    s.user_code = linking->user_code;
    s.verification_url = linking->verification_url;
    s.verification_url_complete = linking->verification_url_complete;
    s.expires_at = linking->expires_at;
  }
  if (s.state == LinkState::Linked || s.state == LinkState::Revoked) s.email = link_file.email;
  s.last_ok = last_ok;
  s.last_error = last_error;
  // In any other mode the field keeps its default.
  if (mode == payload::Mode::Standalone) s.mode = "standalone";
  if (mode == payload::Mode::Kestrun) s.mode = "kestrun";
  return s;
}

// An unchanged status is not sent, so calling this after every step does not wake the receivers
// for nothing.
void Runner::publish() { (void)status_tx.send_if_different(status()); }

// The failure is logged here, so callers that cannot act on it may drop the result; the log line
// must come before the text is moved into the error.
Result<void> Runner::save() {
  auto saved = state_file.save(link_file);
  if (!saved) {
    link_log().warn("cloud link: {}", saved.error());
    return kb::util::err(CloudError::storage(std::move(saved).error()));
  }
  return Result<void>{};
}

Duration Runner::backoff(std::uint32_t failures, std::optional<Duration> floor, Duration cap) const {
  // Counts 0 and 1 both give the plain base delay.
  const std::uint32_t n = failures == 0 ? 0 : failures - 1;
  const unsigned exponent = std::min<unsigned>(n, kMaxBackoffExponent);
  // With a base of 2 s and a cap of 60 s, failures 1, 2 and 3 give 2, 4 and 8 s, and failure 6 is
  // cut from 64 to 60 s, all before jitter.
  Duration delay = std::min(doubled(config.backoff_base, exponent), cap);
  delay = kb::util::jitter(delay, 0.2);
  // A floor the cloud names is held to the one bound every delay it names
  // has: a Retry-After of 2^64-1 s would otherwise silence the link for good.
  const Duration least = std::min(floor.value_or(Duration::zero()), kLongestDelay);
  // The cloud's floor is applied last and may exceed the cap: a Retry-After of 120 s beats a delay
  // of 60 s, as long as kLongestDelay allows it.
  return std::max(delay, least);
}

}  // namespace kestrun_broadcaster_cloud::link
