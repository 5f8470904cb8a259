#pragma once
// The cloud link's engine. It owns every piece of link state (the pending
// device code, the token in memory, "cloud.json", the heartbeat timers, the
// last success and error) and runs as the only task of the current-thread run
// time on the thread "cloud-link": one step at a time (a request or a tick,
// with the cloud calls and dashboard commands inside it), so no field needs a
// lock. Its state leaves it only as `CloudStatus` values on the status
// channel, published when they differ from the last one.
//
// Built on the thread that starts the link (it reads "cloud.json", the token
// and one snapshot there), then moved onto the link thread. Every log line
// goes to the target `kestrun_broadcaster_cloud::link`; neither the token nor
// the device code ever reaches one.

#include "client/client.hpp"
#include "lib/cloud_link.hpp"
#include "link/timing.hpp"
#include "payload/payload.hpp"
#include "records/config.hpp"
#include "records/status.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "secrets/keyring.hpp"
#include "secrets/token_store.hpp"
#include "state/link_file.hpp"
#include "state/state_file.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_broadcaster_cloud::link {

template <typename T>
using Result = kestrun_broadcaster_core::util::Result<T, CloudError>;

// A pending device code, between a link start and its end.
struct Linking {
  std::string device_code;  // sent with every poll; never logged or shown
  std::string user_code;
  std::string verification_url;
  std::string verification_url_complete;
  std::string expires_at;  // RFC 3339, UTC, whole seconds
  Instant expires;
  Duration interval{};
  Instant next_poll;
  std::uint32_t failures = 0;
};

// A failed cloud call as the link's error.
CloudError map_err(const client::ApiError& error);

// How long a keychain lookup that got no answer waits for its next try.
inline constexpr Duration kKeychainRetry = std::chrono::seconds(60);
// How much a poll answered 429 lengthens the poll interval.
inline constexpr Duration kRateLimitStep = std::chrono::seconds(5);
// At most this many executed ids stay once new ones were added, beside those
// the latest reply still lists (never forgotten while listed).
inline constexpr std::size_t kExecutedLimit = 100;
// Longer than any real command id. The ids are kept in "cloud.json", which
// must stay far below what its reader accepts: a command with a longer id is
// neither recorded nor run.
inline constexpr std::size_t kCommandIdChars = 256;

class Runner {
public:
  // Reads "cloud.json" and the token, one snapshot, and publishes the first
  // status. Fails only with the cloud client's text, before anything is read.
  static kestrun_broadcaster_core::util::Result<Runner, std::string> create(std::shared_ptr<Device> device,
                                                                           CloudConfig config);
  // The same over another keychain back end.
  static kestrun_broadcaster_core::util::Result<Runner, std::string> create_with(
      std::shared_ptr<Device> device, CloudConfig config,
      std::shared_ptr<kestrun_broadcaster_core::secrets::Keyring> keychain);

  Runner(Runner&&) noexcept = default;
  Runner& operator=(Runner&&) noexcept = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The loop: waits on the queue, the stop channel and the due time, runs one
  // step, publishes, waits again; returns when the queue closes or the stop
  // channel reports anything.
  static asio::awaitable<void> run(Runner runner, kestrun_broadcaster_core::runtime::Receiver<Msg> requests,
                                   kestrun_broadcaster_core::runtime::WatchReceiver<bool> stop);

  // One request: applied, published, then answered.
  asio::awaitable<void> handle(Msg msg);
  asio::awaitable<Result<void>> link_start();
  asio::awaitable<void> unlink();

  // The periodic step: mode, levels, keychain retry, code expiry and polls,
  // the heartbeat decision.
  asio::awaitable<void> tick();
  asio::awaitable<void> poll();
  asio::awaitable<void> linked(client::Linked record);

  asio::awaitable<void> heartbeat(payload::Json snapshot, std::string signature);
  // Filters, records, saves and runs the reply's commands; `reported` is the
  // executed list this heartbeat sent. True when new commands were taken.
  asio::awaitable<bool> commands(const std::vector<client::Command>& commands,
                                 const std::vector<std::string>& reported);
  asio::awaitable<void> execute(const client::Command& command);

  CloudStatus status() const;
  void publish();
  Result<void> save();
  // The retry delay: base doubled per earlier failure (exponent at most 16),
  // at most `cap`, jittered by 20 %, never below `floor`.
  Duration backoff(std::uint32_t failures, std::optional<Duration> floor, Duration cap) const;

  // A receiver of the status channel; the current value counts as seen.
  kestrun_broadcaster_core::runtime::WatchReceiver<CloudStatus> subscribe() const { return status_tx.subscribe(); }

  // ---- the link's state ----
  payload::LevelsWindow levels_window;
  std::optional<CloudError> last_error;
  CloudConfig config;
  client::CloudClient client;
  secrets::TokenStore token_store;
  state::StateFile state_file;
  state::LinkFile link_file;
  std::string last_signature;
  std::optional<std::string> token;  // never logged
  std::optional<Linking> linking;
  std::optional<std::string> last_ok;
  Instant next_heartbeat;
  Duration heartbeat_interval{};
  std::optional<Instant> keychain_retry;
  std::optional<Instant> last_heartbeat;
  std::shared_ptr<Device> device;
  kestrun_broadcaster_core::runtime::WatchSender<CloudStatus> status_tx;
  std::uint32_t heartbeat_failures = 0;
  bool on_air = false;
  payload::Mode mode = payload::Mode::Unset;

private:
  Runner(CloudConfig cfg, client::CloudClient cl, secrets::TokenStore store, std::shared_ptr<Device> dev,
         kestrun_broadcaster_core::runtime::WatchSender<CloudStatus> tx);
};

}  // namespace kestrun_broadcaster_cloud::link
