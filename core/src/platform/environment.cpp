// `api::resolve_options` reads the process environment, so it lives with the
// platform code rather than in the parsing library.

#include "api/options.hpp"

#include <cstdlib>
#include <string>

namespace kestrun_broadcaster_core::api {

CoreOptions resolve_options(CoreOptions options) {
  return resolve_options_with(std::move(options), [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace kestrun_broadcaster_core::api
