#pragma once
// The core's handle as the cloud link's `Device`. It keeps no state of its
// own: the readers copy the core's latest published values straight into
// JSON values under the channels' read access, without marking them seen for
// anyone, and the go-on-air holds its own reference to the handle, so it may
// outlive the call that made it.

#include "lib/cloud_link.hpp"

#include <memory>

namespace kestrun_broadcaster_cloud {

class BroadcasterDevice final : public Device {
public:
  explicit BroadcasterDevice(std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi> core)
      : core_(std::move(core)) {}

  payload::Json snapshot() override;
  payload::Json levels() override;
  asio::awaitable<kestrun_broadcaster_core::util::Result<void, std::string>> go_on_air() override;
  void local_stop() override;

private:
  std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi> core_;
};

}  // namespace kestrun_broadcaster_cloud
