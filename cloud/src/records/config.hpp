#pragma once
// The settings of one cloud link: what it copies from the core's start options,
// whether the token is kept in the private file only, and the fixed durations
// that pace the link. Built once and moved into the link.

#include "api/options.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_cloud {

// "file": the cloud token lives in "cloud-secrets.json" and never in the keychain.
inline constexpr std::string_view kSecretsVar = "KESTRUN_BROADCASTER_SECRETS";

struct CloudConfig {
  std::string base_url;  // the cloud API lives under it
  std::filesystem::path data_dir;
  std::string app_version;
  std::string os_label;
  std::string device_name;
  std::optional<std::filesystem::path> extra_ca;

  std::chrono::milliseconds tick{std::chrono::seconds(1)};  // the longest sleep between two steps
  std::chrono::milliseconds default_interval{std::chrono::seconds(60)};
  std::chrono::milliseconds min_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds max_interval{std::chrono::seconds(300)};
  std::chrono::milliseconds backoff_base{std::chrono::seconds(5)};
  std::chrono::milliseconds backoff_cap{std::chrono::seconds(300)};
  std::chrono::milliseconds backoff_cap_on_air{std::chrono::seconds(30)};
  std::chrono::milliseconds change_spacing{std::chrono::seconds(5)};
  std::chrono::milliseconds go_on_air_timeout{std::chrono::seconds(30)};

  bool file_only = false;

  // From the options and the process environment. Never fails. Defined with
  // the link (it reads the environment), not in the parsing library.
  static CloudConfig from_core_options(const kestrun_broadcaster_core::api::CoreOptions& options);
  // The same with the variable's raw value given (none: unset). Only the
  // exact text "file" selects the file alone.
  static CloudConfig from_core_options_with(const kestrun_broadcaster_core::api::CoreOptions& options,
                                            const std::optional<std::string>& secrets_var);

  bool operator==(const CloudConfig&) const = default;
};

}  // namespace kestrun_broadcaster_cloud
