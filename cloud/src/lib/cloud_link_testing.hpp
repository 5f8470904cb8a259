#pragma once
// Test seam of the cloud link: the product never includes this header.

#include "lib/cloud_link.hpp"
#include "secrets/keyring.hpp"

#include <memory>

namespace kestrun_broadcaster_cloud {

// While it lives, links built on this process (`CloudLink::start_with`,
// `Runner::create`) keep their token's keychain copy in `keychain` instead of
// the desktop keychain. Set and dropped on the thread that starts the links;
// scopes do not nest.
class ScopedCloudKeyringForTesting {
public:
  explicit ScopedCloudKeyringForTesting(std::shared_ptr<kestrun_broadcaster_core::secrets::Keyring> keychain);
  ~ScopedCloudKeyringForTesting();
  ScopedCloudKeyringForTesting(const ScopedCloudKeyringForTesting&) = delete;
  ScopedCloudKeyringForTesting& operator=(const ScopedCloudKeyringForTesting&) = delete;
};

// Sends `value` on the link's stop channel, which ends the link thread
// whatever the value (the program itself only ever drops the sender).
void send_stop_for_testing(const CloudLink& link, bool value);

}  // namespace kestrun_broadcaster_cloud
