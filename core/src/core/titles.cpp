// The now-playing title (core/titles.hpp): chosen from its sources, pushed to
// the server of every connected output, and a refused push tried again.

#include "core/titles.hpp"

#include "core/core.hpp"
#include "core/titles_testing.hpp"
#include "icecast/metadata.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "title/decode.hpp"
#include "util/text.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::core {

namespace {

// Picks the current title in a polling loop and sends it to connected outputs over HTTP.
// title_loop() runs refresh_title(), which stores a changed title, and calls push_metadata() when
// the title or sink counter has moved. push_metadata() records the title in last_titles under the
// state and sink locks, then starts a push_task() per due output with no lock held. A failed push
// undoes its record if that still stands, and after a pause raises the title counter so that the
// loop tries again. The two setters store and save their input; the loop picks it up later.
const log::Target LOG{"kestrun_broadcaster_core::core"};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{250};
constexpr milliseconds kRetry{15000};
constexpr milliseconds kPushLimit{5000};
constexpr const char* kShoutcastAgent = "Mozilla/5.0 (compatible; KestrunBroadcaster)";

// Atomic because a test may change it while push tasks are reading it.
std::atomic<std::int64_t> retry_ms{kRetry.count()};
milliseconds retry() { return milliseconds(retry_ms.load()); }

// The number of the live ScopedTitlePushCountForTesting (0: none) in the
// high half, the pushes it counts in the low half: one word, so that a push
// of an ended scope never touches the count of the next.
std::atomic<std::uint64_t> push_count{0};
// Scopes are numbered from 1, since 0 in the high half means that nothing is counted.
std::atomic<std::uint32_t> push_scopes{0};
constexpr int kScopeShift = 32;

// Held by a push from the moment it takes its slot in the title memory until
// its answer is recorded there, or until the push is dropped.
class Unanswered {
public:
  // Counts itself while a scope is live, and tries again when another thread changed the word:
  // scope 3 with 2 pushes goes from 0x300000002 to 0x300000003.
  Unanswered() {
    std::uint64_t now = push_count.load();
    while ((now >> kScopeShift) != 0 && !push_count.compare_exchange_weak(now, now + 1)) {
    }
    // A successful exchange leaves now unchanged, so this is the scope the push was counted in, or
    // 0 if it was not counted.
    scope_ = now >> kScopeShift;
  }
  ~Unanswered() {
    std::uint64_t now = push_count.load();
    // Counts down just in its own scope: a push counted in scope 3 that ends in scope 4 changes
    // nothing.
    while (scope_ != 0 && (now >> kScopeShift) == scope_ && !push_count.compare_exchange_weak(now, now - 1)) {
    }
  }
  // A copy would count down a second time for one push.
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;

private:
  std::uint64_t scope_ = 0;
};

// Whole seconds in the product; the scaled unit under test.
bool within_retry(Clock::time_point failed_at) {
  const auto elapsed = Clock::now() - failed_at;
  const milliseconds limit = retry();
  // With 15000 ms, a failure 14.9 s ago counts as 14 s and still holds the push back; at 15.0 s it
  // no longer does. A limit such as 250 ms needs the exact comparison below, as whole seconds
  // would make it 0.
  if (limit.count() % 1000 == 0) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) <
           std::chrono::duration_cast<std::chrono::seconds>(limit);
  }
  return elapsed < limit;
}

std::string basic_credentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns 3 bytes into 4 characters, rounded up, and EVP_EncodeBlock() adds a NUL: "a:b"
  // needs 4 + 1 bytes. The returned length leaves the NUL out, so the resize below cuts it off.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Everything one push needs, copied out of the output's description.
struct Push {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string mount;
  std::string username;
  std::string password;
  api::ServerKind kind = api::ServerKind::Icecast;
  std::uint32_t sid = 1;
  std::string key;
  std::string target;
  std::string title;
  // Output key and connection time, the key of last_titles: a new connection of the same output
  // has a slot of its own.
  std::pair<std::string, std::string> slot;
  // The title the slot held before, put back if the push fails; none if the slot was new.
  std::optional<std::string> replaced;
  bool profile_output = false;
  // The log-in or mode it was sent under: a change forgets what was sent,
  // so a push that ends after one records nothing.
  std::uint64_t generation = 0;
  // Held by pointer, since Unanswered can be neither copied nor moved while a Push has to be
  // movable.
  std::unique_ptr<Unanswered> unanswered;
};

// The failure text of a push, none on success. Blocking.
std::optional<std::string> send_title(const HttpClient& http, const Push& p) {
  std::string url;
  std::string authorization;
  std::string_view agent;
  if (p.kind == api::ServerKind::Icecast) {
    url = icecast::metadata::metadata_url(p.host, p.port, p.tls, p.mount, p.title);
    if (p.profile_output) url += "&charset=UTF-8";
    authorization = basic_credentials(p.username, p.password);
  } else {
    // Shoutcast 1 has no stream ids, so none is passed for it.
    const std::optional<std::uint32_t> sid =
        p.kind == api::ServerKind::Shoutcast2 ? std::optional<std::uint32_t>(p.sid) : std::nullopt;
    url = icecast::metadata::shoutcast_metadata_url(p.host, p.port, p.tls, sid, p.password, p.title);
    agent = kShoutcastAgent;
  }
  auto reply = http.get(url, authorization, kPushLimit, agent);
  if (!reply) {
    // The client keeps addresses out of its texts; this makes sure of it.
    std::string text = reply.error();
    // The Shoutcast address is built from the password, which must not reach the log. An empty url
    // would be found at position 0 for ever, so it is excluded.
    for (auto at = text.find(url); !url.empty() && at != std::string::npos; at = text.find(url)) text.erase(at, url.size());
    return "metadata update: " + text;
  }
  if (reply->status < 200 || reply->status > 299) return "metadata update: HTTP " + std::to_string(reply->status);
  // A server can answer with a 2xx status and still refuse in the body, so the status alone does
  // not prove success.
  if (util::to_utf8_lossy(reply->body).find("<return>0</return>") != std::string::npos) {
    return std::string("metadata update refused by the server");
  }
  return std::nullopt;
}

asio::awaitable<void> push_task(std::shared_ptr<Core> core, Push push) {
  // Taken out before the push becomes shared: the count has to drop once the answer is recorded,
  // not when the last reference goes.
  std::unique_ptr<Unanswered> unanswered = std::move(push.unanswered);
  auto shared = std::make_shared<const Push>(std::move(push));
  auto job = core->handle.spawn_blocking([core, shared] { return send_title(core->http, *shared); });
  auto sent = co_await job.async_join();
  // A job that ended without a result counts as a failed push, with the job's error as its text.
  std::optional<std::string> failure = sent ? std::move(sent).value() : std::optional<std::string>(sent.error().description);
  if (!failure) {
    {
      auto st = core->state.lock();
      if (st->login_generation == shared->generation) st->push_backoff.erase(shared->key);
    }
    unanswered.reset();
    LOG.debug("title sent mount={} target={}", shared->mount, shared->target);
    co_return;
  }
  LOG.warn("{} mount={} target={}", *failure, shared->mount, shared->target);
  if (auto st = core->state.lock(); st->login_generation == shared->generation) {
    const auto found = st->last_titles.find(shared->slot);
    // A newer push may own the slot by now. If "B" replaced "A" and failed, "A" is put back; if
    // "C" has been recorded meanwhile, it stays.
    if (found != st->last_titles.end() && found->second == shared->title) {
      if (shared->replaced) {
        found->second = *shared->replaced;
      } else {
        // The slot was new, so it is removed and the connection counts as having had no title.
        st->last_titles.erase(found);
      }
    }
    // Kept by output key and not by slot, so a reconnect does not end the pause.
    st->push_backoff[shared->key] = Clock::now();
  }
  // Released before the sleep, because the answer is recorded and the pause is not part of the
  // push.
  unanswered.reset();
  co_await runtime::sleep_for(retry());
  // Moves the sum title_loop() compares, so push_metadata() runs again after the back-off.
  core->title_changes->fetch_add(1);
}

}  // namespace

ScopedTitleRetryForTesting::ScopedTitleRetryForTesting(milliseconds pause) { retry_ms.store(pause.count()); }
ScopedTitleRetryForTesting::~ScopedTitleRetryForTesting() { retry_ms.store(kRetry.count()); }

ScopedTitlePushCountForTesting::ScopedTitlePushCountForTesting() {
  std::uint32_t number = push_scopes.fetch_add(1) + 1;
  // Skips 0 when the counter wraps around.
  if (number == 0) number = push_scopes.fetch_add(1) + 1;
  // Replaces the whole word: the count starts at 0, and pushes of an earlier scope no longer
  // match.
  push_count.store(std::uint64_t{number} << kScopeShift);
}
ScopedTitlePushCountForTesting::~ScopedTitlePushCountForTesting() { push_count.store(0); }
std::uint32_t ScopedTitlePushCountForTesting::unanswered() const {
  return static_cast<std::uint32_t>(push_count.load() & 0xffffffffu);
}

void set_manual_title(Core& core, std::optional<std::string> title) {
  std::optional<std::string> cleaned = title ? title::clean_title(*title) : std::nullopt;
  {
    auto st = core.state.lock();
    st->persisted.manual_title = std::move(cleaned);
  }
  (void)core.persist();
  core.mark_dirty();
}

void set_nowplaying_file(Core& core, std::optional<std::string> path) {
  {
    auto st = core.state.lock();
    // Has to come before the next line, which moves path away.
    st->title.watcher = path ? new_watcher(*path) : nullptr;
    st->persisted.nowplaying_file = std::move(path);
  }
  (void)core.persist();
  core.mark_dirty();
}

// Returns true if the title or its source changed. Polling a watcher may read its file, so
// title_loop() uses a blocking thread when there is one.
bool refresh_title(Core& core) {
  std::shared_ptr<Watcher> watcher;
  {
    auto st = core.state.lock();
    // The shared reference keeps the watcher alive while it is polled without the state lock, even
    // if set_nowplaying_file() replaces it.
    watcher = st->title.watcher;
  }
  std::optional<std::string> file_title;
  if (watcher) {
    auto w = watcher->lock();
    (void)w->poll();
    file_title = w->title();
  }
  auto st = core.state.lock();
  // A watcher replaced meanwhile: this read is stale, the next pass uses the new one.
  if (st->title.watcher != watcher) return false;
  const bool fallback = st->persisted.config ? st->persisted.config->metadata.programme_fallback : true;
  const auto resolved = title::resolve(st->persisted.manual_title, file_title, st->programme, fallback);
  if (resolved.current == st->title.current && resolved.source == st->title.source) return false;
  LOG.info("title title={} source={}", resolved.current.value_or(std::string()), json::enum_text(resolved.source));
  st->title.current = resolved.current;
  st->title.source = resolved.source;
  return true;
}

void push_metadata(const std::shared_ptr<Core>& core) {
  std::vector<Push> pushes;
  {
    auto st = core->state.lock();
    const std::string title = st->title.current.value_or(std::string());
    auto running = core->sinks.lock();
    // The pointers reach into the sink list and hold only while it is locked, which is why a Push
    // copies its strings.
    std::vector<std::pair<const icecast::sink::SinkSpec*, std::string>> connected;
    for (const auto& output : *running) {
      if (auto since = output.connected_since()) connected.emplace_back(&output.spec(), std::move(*since));
    }
    // Forgets slots whose connection is gone. A reconnected output has a new time, finds no slot
    // and gets the title again.
    std::erase_if(st->last_titles, [&](const auto& entry) {
      for (const auto& [spec, since] : connected) {
        if (entry.first.first == spec->key && entry.first.second == since) return false;
      }
      return true;
    });
    for (const auto& [spec, since] : connected) {
      std::pair<std::string, std::string> slot{spec->key, since};
      const auto found = st->last_titles.find(slot);
      if (found != st->last_titles.end() && found->second == title) continue;
      // An empty title is sent to clear an earlier one, but not to a connection that has had none.
      if (found == st->last_titles.end() && title.empty()) continue;
      // Skipped without recording anything, so the title is still due when the pause is over.
      if (const auto failed = st->push_backoff.find(spec->key);
          failed != st->push_backoff.end() && within_retry(failed->second)) {
        continue;
      }
      Push p;
      p.unanswered = std::make_unique<Unanswered>();
      if (found != st->last_titles.end()) p.replaced = found->second;
      // Recorded before the push starts, so that a pass during the transfer does not send the same
      // title twice. The old title had to be copied first.
      st->last_titles[slot] = title;
      const auto& r = spec->request;
      p.host = r.host;
      p.port = r.port;
      p.tls = r.tls;
      p.mount = r.mount;
      p.username = r.username;
      p.password = r.password;
      p.kind = r.kind;
      p.sid = r.sid;
      p.key = spec->key;
      p.target = spec->target;
      p.title = title;
      p.slot = std::move(slot);
      p.profile_output = spec->kind.has_value();
      p.generation = st->login_generation;
      pushes.push_back(std::move(p));
    }
  }
  // Started with no lock held; nobody waits for them.
  for (auto& p : pushes) (void)core->handle.spawn(push_task(core, std::move(p)));
}

asio::awaitable<void> title_loop(std::shared_ptr<Core> core) {
  // Empty at first, so the first pass calls push_metadata() whatever the counters say.
  std::optional<std::uint64_t> pushed_for;
  for (;;) {
    if (core->shutting_down.load()) co_return;
    co_await runtime::sleep_for(kTick);
    bool has_watcher = false;
    {
      auto st = core->state.lock();
      has_watcher = static_cast<bool>(st->title.watcher);
    }
    bool changed = false;
    if (has_watcher) {
      auto job = core->handle.spawn_blocking([core] { return refresh_title(*core); });
      auto done = co_await job.async_join();
      changed = done && done.value();
    } else {
      changed = refresh_title(*core);
    }
    if (changed) {
      core->mark_dirty();
      core->title_changes->fetch_add(1);
    }
    // One sum watches both counters: 4 + 7 = 11 becomes 12 whichever rises. This works as long as
    // neither falls, or two changes could cancel out.
    const std::uint64_t s = core->title_changes->load() + core->signals->sink_changes.load();
    if (pushed_for != s) {
      // Stored before pushing, so a change made during the push gives a different sum on the next
      // pass.
      pushed_for = s;
      push_metadata(core);
    }
  }
}

}  // namespace kestrun_broadcaster_core::core
