#pragma once
// The reporter once crash reports are on: the reports' common part, and the
// thread "crash-report" that posts the spooled reports of earlier runs and
// then, one after another, the reports of exceptions caught in this one.

#include "telemetry/report.hpp"
#include "telemetry/telemetry.hpp"

#include "runtime/queue.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrun_broadcaster_app::telemetry {

// Posts one envelope; the reply's status, or the transport's error text.
using PostEnvelope =
    std::function<kestrun_broadcaster_core::util::Result<long, std::string>(const std::string& body)>;

// What to do with a report after a post: gone after a 2xx or a refusal,
// kept for later after 429, 5xx or no answer.
bool keep_after(const kestrun_broadcaster_core::util::Result<long, std::string>& outcome);

// At most this many spooled reports are kept; older ones go.
inline constexpr std::size_t kSpoolKept = 10;

class Reporter {
public:
  Reporter(Dsn dsn, Report base, std::filesystem::path spool, std::string client);

  // The common part of every report: release, environment and tags.
  Report base_report() const;
  void set_radio(const std::optional<std::string>& codename);
  // Queues a report for the sender (dropped when none runs).
  void submit(Report report);
  // Starts the sender thread; null when it cannot start.
  std::shared_ptr<Guard::Sender> start();

  const Dsn& dsn() const { return dsn_; }
  const std::filesystem::path& spool() const { return spool_; }
  const std::string& client() const { return client_; }

private:
  const Dsn dsn_;
  const std::filesystem::path spool_;
  const std::string client_;
  mutable std::mutex mutex_;
  Report base_;
  std::optional<kestrun_broadcaster_core::runtime::Sender<std::optional<Report>>> queue_;
};

struct Guard::Sender {
  kestrun_broadcaster_core::runtime::Sender<std::optional<Report>> queue;
  kestrun_broadcaster_core::util::JoinHandle thread;
  // Lets the thread post what is queued and end; waits a few seconds for it.
  void finish();
};

// Posts the spooled reports of `spool` oldest first, keeping the newest
// `kSpoolKept`; stops at the first that must be kept. Skipped when another
// process is posting them.
void post_spool(const std::filesystem::path& spool, const Dsn& dsn, const PostEnvelope& post);

}  // namespace kestrun_broadcaster_app::telemetry
