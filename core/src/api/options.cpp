/*
 * Lays environment values over the caller's options. Each variable passes through `env_text`, so
 * an unset, blank or badly encoded one leaves the caller's value standing.
 */
#include "api/options.hpp"

#include "util/text.hpp"

namespace kestrun_broadcaster_core::api {

namespace {

bool is_true_flag(std::string_view v) { return v == "1" || util::ascii_iequals(v, "true"); }

}  // namespace

std::optional<std::string> env_text(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  if (!util::is_valid_utf8(*raw)) return std::nullopt;
  std::string trimmed = util::trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string normalize_backend_url(std::string_view url) {
  std::string out = util::trim_unicode(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

CoreOptions resolve_options_with(CoreOptions options, const EnvLookup& lookup) {
  if (auto url = env_text(lookup(kBackendUrlVar))) options.backend_url = std::move(*url);
  // Only ever switches the development inputs on; an unknown value keeps the
  // caller's choice.
  if (auto dev = env_text(lookup(kDevInputsVar)); dev && is_true_flag(*dev)) options.dev_inputs = true;
  if (auto ca = env_text(lookup(kExtraCaVar))) options.extra_ca = std::filesystem::path(std::move(*ca));
  // Runs after the override, so a URL from the caller is normalised just like one from the
  // environment.
  options.backend_url = normalize_backend_url(options.backend_url);
  return options;
}

}  // namespace kestrun_broadcaster_core::api
