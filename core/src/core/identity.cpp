// The device's identity toward the radio backend: log-in, log-out and the
// channel change.

#include "core/core.hpp"

namespace kestrun_broadcaster_core::core {

asio::awaitable<util::Result<api::LoginOutcome, api::CoreError>> Core::login(std::shared_ptr<Core> core,
                                                                             std::string username,
                                                                             std::string password,
                                                                             std::optional<std::string> radio) {
  (void)core;
  (void)username;
  (void)password;
  (void)radio;
  co_return util::err(api::CoreError::other("log-in is not available yet"));
}

util::Result<std::uint64_t, api::CoreError> Core::replace_identity(std::string device_id, std::string token,
                                                                   api::RadioRef radio) {
  (void)device_id;
  (void)token;
  (void)radio;
  return util::err(api::CoreError::other("log-in is not available yet"));
}

asio::awaitable<util::Result<void, api::CoreError>> Core::logout(std::shared_ptr<Core> core) {
  (void)core;
  co_return util::err(api::CoreError::other("log-out is not available yet"));
}

asio::awaitable<util::Result<void, api::CoreError>> Core::set_channel(std::shared_ptr<Core> core, std::string slug) {
  (void)core;
  (void)slug;
  co_return util::err(api::CoreError::other("channel change is not available yet"));
}

}  // namespace kestrun_broadcaster_core::core
