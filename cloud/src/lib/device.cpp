#include "lib/device.hpp"

#include "api/status.hpp"
#include "core/broadcaster.hpp"
#include "json/codec.hpp"

#include <exception>
#include <utility>

namespace kestrun_broadcaster_cloud {
namespace {

namespace kb = kestrun_broadcaster_core;

// The value under the channel's read access, written straight into JSON
// without a copy of the record and without marking it seen; null when it
// cannot be written.
template <typename T>
payload::Json tree_of(const kb::runtime::WatchReceiver<T>& rx) {
  try {
    auto value = rx.borrow();
    return kb::json::to_tree(*value);
  } catch (const std::exception&) {
    return nullptr;
  }
}

asio::awaitable<kb::util::Result<void, std::string>> go_on_air_with(
    std::shared_ptr<kb::core::BroadcasterApi> core) {
  auto call = core->go_on_air();
  auto outcome = co_await call.result();
  if (outcome) co_return kb::util::Result<void, std::string>{};
  std::string text;
  try {
    text = outcome.error().to_json();
  } catch (const std::exception&) {
    text = outcome.error().display();
  }
  co_return kb::util::err(std::move(text));
}

}  // namespace

payload::Json BroadcasterDevice::snapshot() { return tree_of(core_->snapshots()); }

payload::Json BroadcasterDevice::levels() { return tree_of(core_->levels()); }

// A coroutine that has not been awaited has not run: the core is asked only
// once the link awaits the result.
asio::awaitable<kb::util::Result<void, std::string>> BroadcasterDevice::go_on_air() { return go_on_air_with(core_); }

void BroadcasterDevice::local_stop() { core_->local_stop(); }

}  // namespace kestrun_broadcaster_cloud
