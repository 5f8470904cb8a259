// Crash reports are switched on here, once, at the start: the hooks for
// caught exceptions and the fatal handlers are installed only when the
// service is named, and the radio tag follows the snapshots without a lock the
// fatal handler would need.

#include "telemetry/telemetry.hpp"

#include "telemetry/crash_handler.hpp"
#include "telemetry/sender.hpp"

#include "json/codec.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

namespace kestrun_broadcaster_app::telemetry {

namespace kb = kestrun_broadcaster_core;

namespace {

using Seen = std::function<void(const std::optional<std::string>&)>;

// The mutex and the hook are function-local statics, built at the first call, so they are ready
// whatever order other files' globals are initialised in.
std::mutex& seen_mutex() {
  static std::mutex m;
  return m;
}
Seen& seen_hook() {
  static Seen hook;
  return hook;
}

// Set once by `init`, never freed: the hooks may run on any thread until the
// process ends.
std::atomic<Reporter*> g_reporter{nullptr};

// An unset variable gives nothing, while one set to "" gives an empty string.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string current_thread_name() {
  char name[32] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return {};
  return kb::util::to_utf8_lossy(std::string(name));
}

// An alternate signal stack belongs to a single thread, so each new thread has to set up its own.
void on_thread_start() noexcept { give_thread_signal_stack(); }

// Must run while the exception is still being handled, since the type is read from the runtime's
// current exception.
void on_caught(std::string_view where, std::string_view what) noexcept {
  Reporter* reporter = g_reporter.load();
  if (!reporter) return;
  try {
    Report r = reporter->base_report();
    r.fatal = false;
    r.timestamp = static_cast<std::int64_t>(std::time(nullptr));
    r.type = "exception";
    // Null when no C++ exception is being handled; the type then stays "exception".
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
      // A failed demangling leaves the mangled name, and freeing null is harmless.
      r.type = status == 0 && name ? name : info->name();
      std::free(name);
    }
    r.value = std::string(what) + " (caught in " + std::string(where) + ")";
    r.thread = current_thread_name();
    void* frames[64];
    const int count = backtrace(frames, 64);
    // A return address points past its call, perhaps into the next line or function; one byte back
    // lies inside the call.
    for (int i = 1; i < count; ++i) frames[i] = static_cast<char*>(frames[i]) - 1;
    if (char** symbols = backtrace_symbols(frames, count)) {
      for (int i = 0; i < count; ++i) r.frames.emplace_back(symbols[i]);
      // The array and its strings are one allocation, so a single free releases both.
      std::free(symbols);
    }
    reporter->submit(std::move(r));
  } catch (...) {
  }
}

}  // namespace

// An unusable DSN turns reports off, but an environment that is unset or not UTF-8 only falls back
// to "production".
std::optional<Settings> settings_from(std::optional<std::string> dsn, std::optional<std::string> environment) {
  if (!dsn || !kb::util::is_valid_utf8(*dsn)) return std::nullopt;
  const std::string_view trimmed = kb::util::trim_unicode_space(*dsn);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = parse_dsn(trimmed);
  if (!parsed) return std::nullopt;
  Settings s;
  s.dsn = std::move(*parsed);
  s.environment = environment && kb::util::is_valid_utf8(*environment) ? *environment : "production";
  return s;
}

std::optional<Settings> read_settings() {
  return settings_from(env_value("KESTRUN_BROADCASTER_SENTRY_DSN"), env_value("KESTRUN_BROADCASTER_ENV"));
}

Guard::Guard(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}

// Moving a guard empties its pointer, so only the last holder finishes the sender.
Guard::~Guard() {
  if (sender_) sender_->finish();
}

std::optional<Guard> init(std::string_view version, std::string_view git_sha) {
  if (g_reporter.load()) return std::nullopt;
  auto settings = read_settings();
  if (!settings) return std::nullopt;
  Report base;
  base.release = release_text(version, git_sha);
  base.environment = settings->environment;
  base.tags["os"] = "linux";
  const std::filesystem::path spool = kb::platform::default_data_dir() / "crash-reports";
  // Built now because a signal handler may not allocate. JSON text escapes line breaks, so each
  // value stays on its own line.
  std::string header(kSpoolFirstLine);
  header += "release " + kb::json::to_text(base.release) + "\n";
  header += "environment " + kb::json::to_text(base.environment) + "\n";
  header += "tag " + kb::json::to_text(std::vector<std::string>{"os", "linux"}) + "\n";
  // On failure no reporter has been stored, so `enabled` stays false.
  if (!install_crash_handlers(spool, std::move(header))) return std::nullopt;
  auto* reporter = new Reporter(settings->dsn, std::move(base), spool, "kestrun-broadcaster/" + std::string(version));
  // Stored before the hooks are set, as `on_caught` drops whatever it is given while this is null.
  g_reporter.store(reporter);
  kb::util::set_thread_hooks({on_thread_start, on_caught});
  auto sender = reporter->start();
  // The reporter and the handlers stay installed here, so `enabled` is true even though no guard
  // is returned.
  if (!sender) return std::nullopt;
  return Guard(std::move(sender));
}

bool enabled() { return g_reporter.load() != nullptr; }

void set_radio(const std::optional<std::string>& codename) {
  {
    // The hook runs under the lock, even with reports off, and must not call `set_radio` itself:
    // the mutex is not recursive.
    std::lock_guard guard(seen_mutex());
    if (seen_hook()) seen_hook()(codename);
  }
  if (!enabled()) return;
  set_crash_radio(codename);
  if (Reporter* reporter = g_reporter.load()) reporter->set_radio(codename);
}

// Codenames none, A, A, none make two calls: A, then none. The tag is remembered only after
// `set_radio` returns, so a throw there is retried with the next snapshot.
void RadioTagFollower::operator()(const kestrun_broadcaster_core::api::Snapshot& snapshot) {
  std::optional<std::string> radio;
  if (snapshot.radio) radio = snapshot.radio->codename;
  if (radio == tagged_) return;
  set_radio(radio);
  tagged_ = std::move(radio);
}

RadioTagsForTesting::RadioTagsForTesting(Seen seen) {
  std::lock_guard guard(seen_mutex());
  seen_hook() = std::move(seen);
}

RadioTagsForTesting::~RadioTagsForTesting() {
  // Waits for a hook call in progress, so none runs after this returns.
  std::lock_guard guard(seen_mutex());
  seen_hook() = nullptr;
}

}  // namespace kestrun_broadcaster_app::telemetry
