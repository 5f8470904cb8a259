/*
 * Supplies the one environment value that building the configuration needs.
 */
#include "records/config.hpp"

#include <cstdlib>
#include <string>

namespace kestrun_broadcaster_cloud {

CloudConfig CloudConfig::from_core_options(const kestrun_broadcaster_core::api::CoreOptions& options) {
  std::optional<std::string> raw;
  // Unset stays none, while set but empty gives an empty string.
  if (const char* v = std::getenv(std::string(kSecretsVar).c_str())) raw = std::string(v);
  return from_core_options_with(options, raw);
}

}  // namespace kestrun_broadcaster_cloud
