#pragma once
// The few facts the core needs before it can start. The application's set-up
// fills them from built-in defaults and the platform facts
// (platform/platform.hpp), then `resolve_options` applies the environment.
// There is no configuration file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::api {

struct CoreOptions {
  std::string backend_url;  // base URL of the radio backend and of the cloud API
  std::filesystem::path data_dir;
  std::string app_version;
  std::string os_label;
  std::string device_name;
  std::optional<std::filesystem::path> extra_ca;  // PEM file of extra trusted CAs
  bool dev_inputs = false;                        // offer the test tone
  bool operator==(const CoreOptions&) const = default;
};

inline constexpr std::string_view kBackendUrlVar = "KESTRUN_BACKEND_URL";
inline constexpr std::string_view kDevInputsVar = "KESTRUN_BROADCASTER_DEV_INPUTS";
inline constexpr std::string_view kExtraCaVar = "KESTRUN_BROADCASTER_EXTRA_CA";

// Completes the caller's options from the process environment. Never fails.
// Defined with the platform code (it reads the environment), not here.
CoreOptions resolve_options(CoreOptions options);

// The raw value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// `resolve_options` over any source of variables.
CoreOptions resolve_options_with(CoreOptions options, const EnvLookup& lookup);

// One variable as the options read it: unset, not valid UTF-8, or blank after
// trimming Unicode white space counts as unset; otherwise the trimmed text.
std::optional<std::string> env_text(const std::optional<std::string>& raw);

// White space trimmed, then every trailing "/" removed ("" when nothing is left).
std::string normalize_backend_url(std::string_view url);

}  // namespace kestrun_broadcaster_core::api
