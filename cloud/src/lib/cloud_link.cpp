#include "lib/cloud_link.hpp"

#include "core/broadcaster.hpp"
#include "lib/cloud_link_testing.hpp"
#include "lib/device.hpp"
#include "link/runner.hpp"
#include "log/log.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "util/thread.hpp"

#include <utility>

namespace kestrun_broadcaster_cloud {
namespace {

namespace kb = kestrun_broadcaster_core;

// The link thread may still log while the process exits: its target is
// never destroyed.
const kb::log::Target& cloud_log() {
  static const auto* target = new kb::log::Target("kestrun_broadcaster_cloud");
  return *target;
}

// The keychain a test put in place of the desktop one; read and written on
// the thread that starts links.
std::shared_ptr<kb::secrets::Keyring>& keyring_override() {
  static auto* keychain = new std::shared_ptr<kb::secrets::Keyring>();
  return *keychain;
}

// What the link thread takes over. `std::function` wants a copyable body, so
// the move-only parts travel behind one shared holder.
struct ThreadParts {
  link::Runner runner;
  kb::runtime::Receiver<Msg> requests;
  kb::runtime::WatchReceiver<bool> stop;
};

void run_link_thread(const std::shared_ptr<std::optional<ThreadParts>>& holder) {
  ThreadParts parts = std::move(**holder);
  holder->reset();
  auto rt = kb::runtime::Runtime::current_thread("cloud-link");
  if (!rt) {
    cloud_log().error("cloud link: no runtime: {}", rt.error());
    return;
  }
  (void)rt.value().block_on(
      link::Runner::run(std::move(parts.runner), std::move(parts.requests), std::move(parts.stop)));
}

}  // namespace

ScopedCloudKeyringForTesting::ScopedCloudKeyringForTesting(std::shared_ptr<kb::secrets::Keyring> keychain) {
  keyring_override() = std::move(keychain);
}

ScopedCloudKeyringForTesting::~ScopedCloudKeyringForTesting() { keyring_override().reset(); }

void send_stop_for_testing(const CloudLink& link, bool value) { link.stop_->send(value); }

namespace link {

kb::util::Result<Runner, std::string> Runner::create(std::shared_ptr<Device> dev, CloudConfig cfg) {
  return create_with(std::move(dev), std::move(cfg), keyring_override());
}

}  // namespace link

kb::util::Result<CloudLink, std::string> CloudLink::start(std::shared_ptr<kb::core::BroadcasterApi> core,
                                                          const kb::api::CoreOptions& options) {
  auto device = std::make_shared<BroadcasterDevice>(std::move(core));
  return start_with(std::move(device), CloudConfig::from_core_options(options));
}

kb::util::Result<CloudLink, std::string> CloudLink::start_with(std::shared_ptr<Device> device, CloudConfig config) {
  auto [tx, rx] = kb::runtime::channel<Msg>();
  auto [stop_tx, stop_rx] = kb::runtime::watch<bool>(false);
  auto runner = link::Runner::create(std::move(device), std::move(config));
  if (!runner) return kb::util::err(std::move(runner).error());
  auto status_rx = runner.value().subscribe();

  auto holder = std::make_shared<std::optional<ThreadParts>>(
      ThreadParts{std::move(runner).value(), std::move(rx), std::move(stop_rx)});
  auto thread = kb::util::spawn("cloud-link", [holder] { run_link_thread(holder); });
  if (!thread) {
    holder->reset();
    return kb::util::err("cloud link thread: " + thread.error());
  }
  // Nobody ever joins the link thread: it ends when the last handle goes.
  kb::util::give_up(std::move(thread).value());
  return CloudLink(std::move(tx), std::move(status_rx),
                   std::make_shared<kb::runtime::WatchSender<bool>>(std::move(stop_tx)));
}

CloudStatus CloudLink::status() const { return *status_rx_.borrow(); }

asio::awaitable<LinkReply> CloudLink::link_start() const { return ask(Msg::Kind::LinkStart); }

asio::awaitable<LinkReply> CloudLink::ask(Msg::Kind kind) const {
  auto [reply_tx, reply_rx] = kb::runtime::oneshot<LinkReply>();
  Msg msg{kind, std::move(reply_tx)};
  // A copy of the sender: sending through it leaves this handle untouched.
  auto tx = tx_;
  auto sent = tx.send(std::move(msg));
  if (!sent) co_return kb::util::err(CloudError::stopped());
  auto answer = co_await kb::runtime::async_recv(reply_rx);
  if (!answer) co_return kb::util::err(CloudError::stopped());
  co_return std::move(answer).value();
}

}  // namespace kestrun_broadcaster_cloud
