// Posting crash reports on one thread of its own, one at a time: a report
// must never hold up the program it reports on. A spooled report stays while
// the service is busy or out of reach, so the next start tries it again.

#include "telemetry/sender.hpp"

#include "webclient/web_client.hpp"

#include "util/clock.hpp"
#include "util/file_reader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_app::telemetry {

namespace kb = kestrun_broadcaster_core;

namespace {

constexpr std::size_t kSpoolFileCap = 256 * 1024;
// Shorter than the limit for one post, so a slow service can outlast this wait: the program's end
// is held up for five seconds, not ten.
constexpr auto kFinishWait = std::chrono::seconds(5);
constexpr auto kPostLimit = std::chrono::seconds(10);

// A spool file's name begins with the second it was written.
long long written_at(const std::filesystem::path& p) {
  // atoll stops at the dash: "1700000000-41-42.crash" gives 1700000000. A name without leading
  // digits gives 0 and sorts as the oldest.
  return std::atoll(p.filename().string().c_str());
}

// "{time}-{pid}-{tid}.crash.part": whether that process still runs.
bool writer_alive(const std::string& name) {
  const auto dash = name.find('-');
  if (dash == std::string::npos) return false;
  const long pid = std::atol(name.c_str() + dash + 1);
  // kill takes zero and negative numbers for process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does,
  // under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Every report leaves the computer without the user's name in its paths.
std::string envelope_of(const Report& r, const Dsn& dsn) {
  // Each call draws a new event id, so a report tried again at the next start goes out under a
  // different one.
  return render_envelope(without_home(r, home_directory()), dsn, new_event_id(), kb::util::rfc3339_now());
}

// Declared early because Reporter::start calls it; the definition is in the second unnamed
// namespace below, which is the same one within this source.
PostEnvelope make_post(const Dsn& dsn, const std::string& client);

}  // namespace

// True when there was no reply, on 429 and from 500 up. Other statuses give up the file, whether
// the report was accepted (200) or refused for good (400).
bool keep_after(const kb::util::Result<long, std::string>& outcome) {
  if (!outcome) return true;
  const long status = outcome.value();
  return status == 429 || status >= 500;
}

Reporter::Reporter(Dsn dsn, Report base, std::filesystem::path spool, std::string client)
    : dsn_(std::move(dsn)), spool_(std::move(spool)), client_(std::move(client)), base_(std::move(base)) {}

Report Reporter::base_report() const {
  std::lock_guard guard(mutex_);
  return base_;
}

void Reporter::set_radio(const std::optional<std::string>& codename) {
  std::lock_guard guard(mutex_);
  if (codename) {
    base_.tags["radio"] = *codename;
  } else {
    base_.tags.erase("radio");
  }
}

void Reporter::submit(Report report) {
  // The queue's handle is copied under the lock and used outside it, so a send never holds up the
  // mutex's other users. Before start() has succeeded there is no queue and the report is dropped.
  std::optional<kb::runtime::Sender<std::optional<Report>>> queue;
  {
    std::lock_guard guard(mutex_);
    queue = queue_;
  }
  if (queue) (void)queue->send(std::move(report));
}

// The channel carries optional reports, an empty one being the order to stop. The thread gets its
// own copies of the spool path, the DSN and the post function and so never touches the Reporter.
std::shared_ptr<Guard::Sender> Reporter::start() {
  auto [tx, rx] = kb::runtime::channel<std::optional<Report>>();
  PostEnvelope post = make_post(dsn_, client_);
  auto thread = kb::util::spawn(
      "crash-report", [rx = std::move(rx), post, spool = spool_, dsn = dsn_]() mutable {
        // Spooled reports go first; one submitted meanwhile waits in the channel.
        post_spool(spool, dsn, post);
        for (;;) {
          auto next = rx.recv();
          if (!next || !next.value()) return;
          (void)post(envelope_of(*next.value(), dsn));
        }
      });
  if (!thread) return nullptr;
  {
    std::lock_guard guard(mutex_);
    // This copy of the sending end stays with the Reporter, so the thread's end rests on the empty
    // item that finish() sends.
    queue_ = tx;
  }
  auto sender = std::make_shared<Guard::Sender>(Guard::Sender{std::move(tx), std::move(thread).value()});
  return sender;
}

void Guard::Sender::finish() {
  (void)queue.send(std::nullopt);
  if (thread.valid()) (void)kb::util::join_timeout(std::move(thread), std::chrono::milliseconds(kFinishWait));
}

void post_spool(const std::filesystem::path& spool, const Dsn& dsn, const PostEnvelope& post) {
  // The lock keeps two processes from posting the same files. Whoever finds it taken leaves at
  // once instead of waiting.
  kb::util::UniqueFd lock(::open((spool / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;

  std::vector<std::filesystem::path> reports;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(spool, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".crash.part")) {
      // A report whose writer died while writing it; one of a process still
      // alive (this one's crashing thread, say) is being written now.
      if (!writer_alive(name)) std::filesystem::remove(entry.path(), ec);
    } else if (name.ends_with(".crash")) {
      reports.push_back(entry.path());
    }
  }
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    // Compared as numbers, since as text "1000-" would come before "999-". Equal seconds fall back
    // to the path, which keeps the order fixed.
    const auto ta = written_at(a);
    const auto tb = written_at(b);
    return ta != tb ? ta < tb : a < b;
  });
  while (reports.size() > kSpoolKept) {
    std::filesystem::remove(reports.front(), ec);
    reports.erase(reports.begin());
  }
  kb::util::FileReadRules rules;
  rules.links = kb::util::FileReadRules::Links::Refuse;
  rules.max_bytes = kSpoolFileCap;
  for (const auto& path : reports) {
    auto content = kb::util::read_file(path, rules);
    std::optional<Report> report;
    if (content) report = read_spooled(content.value().bytes);
    // A file that cannot be read or parsed is removed; otherwise it would come up again at every
    // start.
    if (!report) {
      std::filesystem::remove(path, ec);
      continue;
    }
    // The first report that has to be kept ends the round: the later ones stay on disk too, and a
    // busy service is not asked again for each of them.
    if (keep_after(post(envelope_of(*report, dsn)))) return;
    std::filesystem::remove(path, ec);
  }
}

namespace {

PostEnvelope make_post(const Dsn& dsn, const std::string& client) {
  webclient::Options options;
  options.thread_name = "crash-http";
  options.user_agent = client;
  options.total = kPostLimit;
  auto made = webclient::WebClient::create(std::move(options));
  if (!made) {
    // Without a client every post reports this error, which keep_after treats like a missing
    // reply, so the spooled files stay.
    return [text = made.error()](const std::string&) -> kb::util::Result<long, std::string> {
      return kb::util::err(text);
    };
  }
  return [web = std::move(made).value(), url = dsn.envelope_url(),
          auth = "X-Sentry-Auth: " + dsn.auth_header(client)](const std::string& body)
             -> kb::util::Result<long, std::string> {
    auto reply = web.post_blocking(url, body, "application/x-sentry-envelope", {auth});
    if (!reply) return kb::util::err(std::move(reply).error());
    // Any HTTP status is a value here, even 500; only a post without a reply is an error.
    // keep_after relies on that difference.
    return reply.value().status;
  };
}

}  // namespace

}  // namespace kestrun_broadcaster_app::telemetry
