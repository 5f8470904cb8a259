/*
 * Turns environment variables into ordered lists of paths for the sound server's socket and its
 * cookie, then takes the first one that works. The list builders touch no files: a socket path is
 * only tested for existence, while a cookie path counts once its file has been read. Nothing is
 * cached, so each call looks at the environment again.
 */
#include "audio/pulse_socket.hpp"

#include "util/file_reader.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrun_broadcaster_core::audio::pulse {

namespace {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Folds an empty value into an unset one, so no caller builds a relative path such as
// "pulse/native" from an empty directory.
std::optional<std::string> non_empty(const api::EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::filesystem::path> socket_candidates(const api::EnvLookup& env) {
  std::vector<std::filesystem::path> out;
  constexpr std::string_view kUnix = "unix:";
  // "unix:/run/p/native" yields "/run/p/native"; a bare "unix:" fails the size test and adds
  // nothing.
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
      process_env,
      [](const std::filesystem::path& p) {
        // With the error code, a path that can't be examined counts as absent instead of throwing.
        std::error_code ec;
        return std::filesystem::exists(p, ec);
      });
}

std::vector<std::filesystem::path> cookie_candidates(const api::EnvLookup& env,
                                                     const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> out;
  if (auto named = non_empty(env, "PULSE_COOKIE")) out.emplace_back(*named);
  if (home && !home->empty()) {
    out.push_back(*home / ".config" / "pulse" / "cookie");
    out.push_back(*home / ".pulse-cookie");
  }
  return out;
}

std::string read_cookie() {
  std::optional<std::filesystem::path> home;
  if (auto h = non_empty(process_env, "HOME")) {
    home = *h;
  } else {
    // Reached also when HOME is set but empty.
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A return of 0 with `found` null means the user has no entry. `pw_dir` points into `buf`, so
    // the path must copy it before this block ends.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
      home = std::filesystem::path(pw.pw_dir);
    }
  }
  util::FileReadRules rules;
  rules.max_bytes = 4096;
  for (const auto& path : cookie_candidates(process_env, home)) {
    auto content = util::read_file(path, rules);
    if (content) return std::move(content).value().bytes;
  }
  return {};
}

}  // namespace kestrun_broadcaster_core::audio::pulse
