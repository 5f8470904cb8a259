// The commands over a real core from `Broadcaster::start`, on air against
// icecast2: a profile saved through the blocking pool, the station on air
// with MP3 on the mount, the snapshot, a refused mode change, the local stop.

#include "support/core_fixture.hpp"
#include "ipc_harness.hpp"
#include "support/standalone_support.hpp"

#include "json/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ipc_test {
namespace {

using kb_core_test::CoreTest;
using standalone_test::listed_sources;

class RealCoreTest : public CoreTest {
protected:
  RealCoreTest() {
    auto s = kb_core_test::quiet_state();
    s.mode = kb::api::Mode::Standalone;
    write_state(s);
  }
  kb_test::IcecastServer server_;
};

TEST_F(RealCoreTest, AProfileSavedThroughTheCommandsGoesOnAirAndStops) {
  kb_test::CapturedLog log;
  Harness h(options());
  ASSERT_TRUE(h.shell().core.store(start().clone()));

  auto profile = standalone_test::icecast_profile(server_, "/ipc", 128);
  profile.id.clear();
  const std::string args = R"({"profile":)" + kb::json::to_text(profile) + R"(,"password":")" +
                           server_.options().source_password + R"("})";
  const Got saved = h.invoke("save_profile", args);
  ASSERT_TRUE(saved.answer.ok) << saved.answer.text;
  auto stored = kb::json::from_text<kb::api::ServerProfile>(saved.answer.text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id.size(), 36u);
  EXPECT_EQ(stored->mount, "/ipc");

  EXPECT_EQ(h.invoke("go_on_air").answer, (app::ipc::Answer{true, "null"}));
  ASSERT_TRUE(kb_test::eventually([&] { return listed_sources(server_).count("/ipc") == 1; },
                                  std::chrono::seconds(15)))
      << server_.error_log();
  EXPECT_GT(standalone_test::decoded_level(server_, "/ipc", 120), 0.02);

  ASSERT_TRUE(kb_test::eventually(
      [&] {
        const Got snap = h.invoke("get_snapshot");
        return snap.answer.ok && snap.answer.text.find(R"("state":"connected")") != std::string::npos &&
               snap.answer.text.find(R"("sending":true)") != std::string::npos;
      },
      std::chrono::seconds(10)));

  EXPECT_EQ(h.invoke("set_mode", R"({"mode":"kestrun"})").answer, (app::ipc::Answer{false, R"({"code":"on_air"})"}));
  EXPECT_NE(h.invoke("get_snapshot").answer.text.find(R"("mode":"standalone")"), std::string::npos);

  EXPECT_EQ(h.invoke("local_stop").answer, (app::ipc::Answer{true, "null"}));
  EXPECT_TRUE(kb_test::eventually([&] { return listed_sources(server_).count("/ipc") == 0; },
                                  std::chrono::seconds(10)));
  EXPECT_NE(h.invoke("list_profiles").answer.text.find(stored->id), std::string::npos);

  EXPECT_EQ(log.all_text().find(server_.options().source_password), std::string::npos);
}

}  // namespace
}  // namespace ipc_test
