#include "audio/pulse_socket.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrun_broadcaster_core::audio::pulse {

namespace {

std::optional<std::string> non_empty(const api::EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::filesystem::path> socket_candidates(const api::EnvLookup& env) {
  std::vector<std::filesystem::path> out;
  constexpr std::string_view kUnix = "unix:";
  if (auto server = non_empty(env, "PULSE_SERVER");
      server && server->size() > kUnix.size() && std::string_view(*server).substr(0, kUnix.size()) == kUnix) {
    out.emplace_back(server->substr(kUnix.size()));
  }
  if (auto runtime = non_empty(env, "PULSE_RUNTIME_PATH")) out.push_back(std::filesystem::path(*runtime) / "native");
  if (auto xdg = non_empty(env, "XDG_RUNTIME_DIR")) out.push_back(std::filesystem::path(*xdg) / "pulse" / "native");
  return out;
}

std::optional<std::filesystem::path> locate_socket_with(const api::EnvLookup& env, const PathExists& exists) {
  for (std::filesystem::path& p : socket_candidates(env)) {
    if (exists(p)) return std::move(p);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_socket() {
  return locate_socket_with(
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
      });
}

}  // namespace kestrun_broadcaster_core::audio::pulse
