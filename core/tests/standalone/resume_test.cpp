// A station that was on air goes on air again by itself when the core comes
// back, whether it was ended in order (SIGTERM) or killed (SIGKILL).

#include "support/core_fixture.hpp"
#include "support/standalone_support.hpp"

#include "secrets/secret_store.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace kb_core_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> runner_env() {
  return kb_test::environment_with({{"KESTRUN_BACKEND_URL", kBackend},
                                    {"KESTRUN_BROADCASTER_SECRETS", "file"},
                                    {"KESTRUN_BROADCASTER_NO_INHIBIT", "1"},
                                    {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"}});
}

TEST_F(CoreTest, AStationOnAirResumesAfterATerminationAndAKill) {
  kb_test::IcecastServer server;
  auto profile = standalone_test::icecast_profile(server, "/resumed", 128);
  profile.id = "resumed";
  auto state = quiet_state();
  state.mode = kb::api::Mode::Standalone;
  state.standalone.on_air = true;
  state.profiles.push_back(profile);
  write_state(state);
  store_secret(std::string(kb::secrets::kProfilePasswordPrefix) + "resumed", server.options().source_password);

  kb_test::TempDir logs;
  struct Ending {
    const char* name;
    int signal;
  };
  int run = 0;
  for (const Ending ending : {Ending{"terminated", SIGTERM}, Ending{"killed", SIGKILL}, Ending{"last", SIGTERM}}) {
    SCOPED_TRACE(ending.name);
    const fs::path log = logs / ("run" + std::to_string(run++) + ".log");
    kb_test::ChildProcess runner({KB_CORE_RUNNER, "--data-dir", dir_.path().string()},
                                 {runner_env(), log, false, std::nullopt});
    // A give-up limit only: a started core on a loaded machine can take long.
    ASSERT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(server).count("/resumed") == 1; },
                                    180s))
        << kb_test::read_file(log);
    EXPECT_NE(kb_test::read_file(log).find("resuming on air from the cached state"), std::string::npos);
    ASSERT_EQ(kill(runner.pid(), ending.signal), 0);
    const int code = runner.wait(60s);  // a give-up limit only
    if (ending.signal == SIGTERM) {
      EXPECT_EQ(code, 0);
    }
    // The mount is free again before the next run.
    ASSERT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(server).count("/resumed") == 0; },
                                    180s));
  }
}

}  // namespace
}  // namespace kb_core_test
