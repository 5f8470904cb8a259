#pragma once
// The input devices the window offers and the heartbeat reports. Listing
// talks to the sound server and probes sound cards, so it never runs on a
// worker of the core's run time and never under a core lock.

#include "api/status.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace kestrun_broadcaster_core::core {

class Core;

// Keeps `State::device_names` fresh for the heartbeat: lists the names again
// once the input changed state or the last listing is 30 s old, checking
// every second; ends with the core.
asio::awaitable<void> devices_loop(std::shared_ptr<Core> core);

// The window's device list with each device's default format. Without
// `refresh` a listing younger than 30 s is given again while the names the
// devices loop found since agree with it. Blocking: never on a core worker.
std::vector<api::InputDeviceInfo> list_input_devices(Core& core, bool refresh);

}  // namespace kestrun_broadcaster_core::core
