#pragma once
// The application's side of the cloud link: the set-once cell that holds the
// running link, the thread "cloud-start" that starts it once the core runs,
// the forwarder of its status to the window (event "cloud") and the four
// cloud commands (log target kestrun_broadcaster_app::commands_cloud).

#include "app/handle.hpp"
#include "ipc/command.hpp"

#include "lib/cloud_link.hpp"
#include "records/status.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <string>

namespace kestrun_broadcaster_app::commands {

// Registered empty by `setup`; "cloud-start" stores the running link once.
// An empty cell is the commands' only sign that the link is not there.
class CloudShell {
public:
  CloudShell() = default;
  CloudShell(const CloudShell&) = delete;
  CloudShell& operator=(const CloudShell&) = delete;

  // Publishes the link (release) unless one is there already; then `link` is
  // dropped, which stops its thread, and the answer is false.
  bool store(kestrun_broadcaster_cloud::CloudLink link);
  // The link (acquire), or null while none is stored. Never blocks.
  const kestrun_broadcaster_cloud::CloudLink* get() const;

private:
  enum : int { kEmpty, kWriting, kReady };
  std::atomic<int> state_{kEmpty};
  std::optional<kestrun_broadcaster_cloud::CloudLink> link_;
};

// Registers an empty `CloudShell` and starts the thread "cloud-start"; when
// no thread can be started, logs why and the link never starts. Called once
// by the set-up on the main thread, after the `Shell` is registered.
void setup(AppHandle& app);

// The error's compact JSON object ("detail" only where it carries a text).
std::string cloud_error_json(const kestrun_broadcaster_cloud::CloudError& error);

// A copy of the running link, or the text a cloud command is rejected with:
// while the core starts (and whenever the core runs but the link is not
// there) "core_unavailable", "the audio core is still starting"; after a
// failed core start the stored start error, as every core command gives.
kestrun_broadcaster_core::util::Result<kestrun_broadcaster_cloud::CloudLink, std::string> take_link(AppHandle& app);

ipc::CommandResult cloud_status(AppHandle& app);
asio::awaitable<ipc::CommandResult> cloud_link_start(AppHandle& app);
asio::awaitable<ipc::CommandResult> cloud_link_cancel(AppHandle& app);
asio::awaitable<ipc::CommandResult> cloud_unlink(AppHandle& app);

}  // namespace kestrun_broadcaster_app::commands
