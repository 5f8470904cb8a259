// Where the sound server's socket is looked for, and which one wins.

#include "audio/pulse_socket.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace pulse = kestrun_broadcaster_core::audio::pulse;

// Checks how the server's socket path is chosen from PULSE_SERVER, PULSE_RUNTIME_PATH and
// XDG_RUNTIME_DIR, in that order. Each case supplies its own environment and its own set of
// existing paths, and both reach the search as callbacks, so the machine's real settings play no
// part. The last test looks at the candidate list alone, before existence is considered.
struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::set<std::string> existing;
  std::optional<std::string> expected;
};

TEST(CaptureSocket, FirstExistingCandidateWins) {
  // Many cases also plant a path that a wrong join would find. PULSE_RUNTIME_PATH gets "/native"
  // appended and XDG_RUNTIME_DIR gets "/pulse/native", so "/tmp/pa/pulse/native" exists in one
  // case and must still be passed over. With nothing set, no default directory is guessed.
  const std::vector<Case> cases = {
      {"nothing set", {}, {"/run/user/1/pulse/native"}, std::nullopt},
      {"runtime path names the pulse directory itself",
       {{"PULSE_RUNTIME_PATH", "/run/user/1/pulse"}},
       {"/run/user/1/pulse/native", "/run/user/1/pulse/pulse/native"},
       "/run/user/1/pulse/native"},
      {"runtime path without its socket falls through to XDG",
       {{"PULSE_RUNTIME_PATH", "/tmp/pa"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       {"/tmp/pa/pulse/native", "/run/user/1/pulse/native"},
       "/run/user/1/pulse/native"},
      {"XDG directory holds pulse/native",
       {{"XDG_RUNTIME_DIR", "/run/user/1"}},
       {"/run/user/1/native", "/run/user/1/pulse/native"},
       "/run/user/1/pulse/native"},
      {"XDG directory without a socket", {{"XDG_RUNTIME_DIR", "/run/user/1"}}, {"/run/user/1/native"}, std::nullopt},
      {"unix server first",
       {{"PULSE_SERVER", "unix:/srv/pa.sock"}, {"PULSE_RUNTIME_PATH", "/tmp/pa"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       {"/srv/pa.sock", "/tmp/pa/native", "/run/user/1/pulse/native"},
       "/srv/pa.sock"},
      {"missing unix server socket falls through",
       {{"PULSE_SERVER", "unix:/srv/pa.sock"}, {"PULSE_RUNTIME_PATH", "/tmp/pa"}},
       {"/tmp/pa/native"},
       "/tmp/pa/native"},
      {"a TCP server is ignored",
       {{"PULSE_SERVER", "tcp:localhost:4713"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
       {"tcp:localhost:4713", "localhost:4713", "/run/user/1/pulse/native"},
       "/run/user/1/pulse/native"},
      {"a bare path server is ignored",
       {{"PULSE_SERVER", "/srv/pa.sock"}},
       {"/srv/pa.sock"},
       std::nullopt},
      {"empty variables add nothing",
       {{"PULSE_SERVER", "unix:"}, {"PULSE_RUNTIME_PATH", ""}, {"XDG_RUNTIME_DIR", ""}},
       {"", "native", "pulse/native", "/native", "/pulse/native"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      // An unset variable gives no value, while one set to nothing gives an empty string; the last
      // case depends on that difference.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto exists = [&](const std::filesystem::path& p) {
      // Paths are compared as exact text, so a candidate has to be spelled just like the entry in
      // the set.
      return c.existing.count(p.string()) > 0;
    };
    const auto found = pulse::locate_socket_with(env, exists);
    // Presence is asserted first, so a found path guarantees that the expected value below can be
    // dereferenced.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->string(), *c.expected) << c.what;
    }
  }
}

TEST(CaptureSocket, CandidatesInOrder) {
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PULSE_SERVER") return "unix:/a/s";
    if (name == "PULSE_RUNTIME_PATH") return "/b";
    if (name == "XDG_RUNTIME_DIR") return "/c";
    return std::nullopt;
  };
  // No existence check is passed in, so all three candidates come back, the "unix:" prefix removed
  // from the first.
  const auto got = pulse::socket_candidates(env);
  const std::vector<std::filesystem::path> want = {"/a/s", "/b/native", "/c/pulse/native"};
  EXPECT_EQ(got, want);
}

}  // namespace
