#include "records/config.hpp"

namespace kestrun_broadcaster_cloud {

CloudConfig CloudConfig::from_core_options_with(const kestrun_broadcaster_core::api::CoreOptions& options,
                                                const std::optional<std::string>& secrets_var) {
  CloudConfig c;
  c.base_url = options.backend_url;
  c.data_dir = options.data_dir;
  c.app_version = options.app_version;
  c.os_label = options.os_label;
  c.device_name = options.device_name;
  c.extra_ca = options.extra_ca;
  // Compared byte for byte: no trimming and no case folding, so a value that
  // merely resembles "file" keeps the keychain in use.
  c.file_only = secrets_var.has_value() && *secrets_var == "file";
  return c;
}

}  // namespace kestrun_broadcaster_cloud
