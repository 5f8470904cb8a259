#pragma once
// Testing a server profile before it is saved or used: one real source login
// to the server, closed at once, and the diagnosis of a failure in words the
// user can act on. A test never changes profiles, passwords or outputs.

#include "api/error.hpp"
#include "api/profile.hpp"
#include "api/status.hpp"
#include "icecast/transport.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kestrun_broadcaster_core::core {

class Core;

// The test itself, as a task body on the core's run time. The network work is
// one blocking job, so several tests and a broadcast run side by side.
asio::awaitable<util::Result<api::ConnectionTest, api::CoreError>> test_connection_task(
    std::shared_ptr<Core> core, api::ServerProfile profile, std::optional<std::string> password);

}  // namespace kestrun_broadcaster_core::core
