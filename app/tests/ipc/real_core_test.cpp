// The commands over a real core from `Broadcaster::start`, on air against
// icecast2: a profile saved through the blocking pool, the station on air
// with MP3 on the mount, the snapshot, a refused mode change, the local stop.

#include "support/core_fixture.hpp"
#include "ipc_harness.hpp"
#include "support/standalone_support.hpp"

#include "json/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ipc_test {
namespace {

using kb_core_test::CoreTest;
using standalone_test::listed_sources;

// A real core's fixture with an icecast server of its own for each test. The state is written in
// the constructor, so it is in place before a test body calls `start()`.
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
  // Captured before the core starts, so the search for the password at the end covers the whole
  // run.
  kb_test::CapturedLog log;
  Harness h(options());
  // The commands reach the core through the shell, so it has to be stored there before the first
  // one that needs it.
  ASSERT_TRUE(h.shell().core.store(start().clone()));

  auto profile = standalone_test::icecast_profile(server_, "/ipc", 128);
  // An empty id makes this a new profile; the reply must carry the id it was given.
  profile.id.clear();
  // The profile goes through the codec, but the password is put between the quotes as it is, so it
  // must hold nothing that JSON would escape.
  const std::string args = R"({"profile":)" + kb::json::to_text(profile) + R"(,"password":")" +
                           server_.options().source_password + R"("})";
  const Got saved = h.invoke("save_profile", args);
  ASSERT_TRUE(saved.answer.ok) << saved.answer.text;
  auto stored = kb::json::from_text<kb::api::ServerProfile>(saved.answer.text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id.size(), 36u);
  EXPECT_EQ(stored->mount, "/ipc");

  EXPECT_EQ(h.invoke("go_on_air").answer, (app::ipc::Answer{true, "null"}));
  // The mount is polled because the command's answer alone does not show that the source has
  // reached the server. The check is fatal since the level below is decoded from that mount.
  ASSERT_TRUE(kb_test::eventually([&] { return listed_sources(server_).count("/ipc") == 1; },
                                  std::chrono::seconds(15)))
      << server_.error_log();
  // A listed mount could still carry silence; the decoded sound has to have a level.
  EXPECT_GT(standalone_test::decoded_level(server_, "/ipc", 120), 0.02);

  ASSERT_TRUE(kb_test::eventually(
      [&] {
        // Each try takes a new snapshot and looks for both texts in it, so "connected" and
        // "sending" must hold at the same moment.
        const Got snap = h.invoke("get_snapshot");
        return snap.answer.ok && snap.answer.text.find(R"("state":"connected")") != std::string::npos &&
               snap.answer.text.find(R"("sending":true)") != std::string::npos;
      },
      std::chrono::seconds(10)));

  // On air the mode is refused, and the snapshot after it shows that the refusal left the old mode
  // in place.
  EXPECT_EQ(h.invoke("set_mode", R"({"mode":"kestrun"})").answer, (app::ipc::Answer{false, R"({"code":"on_air"})"}));
  EXPECT_NE(h.invoke("get_snapshot").answer.text.find(R"("mode":"standalone")"), std::string::npos);

  EXPECT_EQ(h.invoke("local_stop").answer, (app::ipc::Answer{true, "null"}));
  EXPECT_TRUE(kb_test::eventually([&] { return listed_sources(server_).count("/ipc") == 0; },
                                  std::chrono::seconds(10)));
  // Stopping takes the source off the mount but leaves the stored profile.
  EXPECT_NE(h.invoke("list_profiles").answer.text.find(stored->id), std::string::npos);

  // The password went through a command and a login to the server; no log line may show it.
  EXPECT_EQ(log.all_text().find(server_.options().source_password), std::string::npos);
}

TEST_F(RealCoreTest, PageInputsLongerThanAnyRealOneOrHoldingControlCharactersAreRefused) {
  Harness h(options());
  ASSERT_TRUE(h.shell().core.store(start().clone()));
  // A valid profile that each case changes in one field, so a refusal can only come from that
  // field. With its id empty, each accepted save adds a profile instead of replacing one.
  auto base = standalone_test::icecast_profile(server_, "/ipc", 128);
  base.id.clear();
  const auto profile = [&](const std::function<void(kb::api::ServerProfile&)>& change) {
    auto p = base;
    change(p);
    return R"({"profile":)" + kb::json::to_text(p) + "}";
  };
  const auto text = [](const std::string& value) { return kb::json::to_text(value); };
  const std::string listen = "http://127.0.0.1:8000/";
  struct Case {
    const char* command;
    std::string args;
    std::string detail;  // empty: accepted
  };
  // Limits are tested on both sides: 1001 characters refused and 1000 accepted, or "/" with 4096
  // more refused and "/" with 4095 accepted. A mount of 200 characters without its slash is
  // refused like one of 201 with it, so the slash counts even when left out. U+202E, which
  // reverses the direction of text, is refused along with the control characters.
  const std::vector<Case> cases{
      {"set_input_device", R"({"device":)" + text(std::string(1001, 'd')) + "}",
       "the input device is too long (at most 1000 characters)"},
      {"set_input_device", R"({"device":"hw:1\n2026-01-01 [error] forged"})",
       "the input device cannot contain control characters"},
      {"set_input_device", R"({"device":"hw\u0007:1"})", "the input device cannot contain control characters"},
      {"set_input_device", R"({"device":"hw:\u202e1"})", "the input device cannot contain control characters"},
      {"set_input_device", R"({"device":)" + text(std::string(1000, 'd')) + "}", ""},
      {"set_nowplaying_file", R"({"path":)" + text("/" + std::string(4096, 'p')) + "}",
       "the now-playing file path is too long (at most 4096 characters)"},
      {"set_nowplaying_file", R"({"path":)" + text("/" + std::string(4095, 'p')) + "}", ""},
      {"save_profile", profile([](auto& p) { p.mount = "/" + std::string(200, 'm'); }), "mount: at most 200 characters"},
      {"save_profile", profile([](auto& p) { p.mount = std::string(200, 'm'); }), "mount: at most 200 characters"},
      {"save_profile", profile([](auto& p) { p.mount = "/" + std::string(199, 'm'); }), ""},
      {"save_profile", profile([](auto& p) { p.username = std::string(101, 'u'); }), "username: at most 100 characters"},
      {"save_profile", profile([](auto& p) { p.username = std::string(100, 'u'); }), ""},
      {"save_profile", profile([](auto& p) { p.format = std::string(33, 'f'); }),
       "format: at most 32 characters, no line breaks"},
      {"save_profile", profile([](auto& p) { p.format = "mp3\nforged"; }), "format: at most 32 characters, no line breaks"},
      {"save_profile", profile([](auto& p) { p.format = std::string(32, 'f'); }), ""},
      {"save_profile", profile([&](auto& p) { p.listen_url = listen + std::string(1001 - listen.size(), 'l'); }),
       "listen URL: at most 1000 characters"},
      {"save_profile", profile([&](auto& p) { p.listen_url = listen + std::string(1000 - listen.size(), 'l'); }), ""},
  };
  // The rows share one core, so whatever is accepted piles up and can be counted afterwards.
  for (const auto& c : cases) {
    const Got got = h.invoke(c.command, c.args);
    if (c.detail.empty()) {
      EXPECT_TRUE(got.answer.ok) << c.command << " " << c.args.substr(0, 120) << " -> " << got.answer.text;
    } else {
      // The whole answer is compared, with `detail` put in unescaped; a detail holding a quote
      // would need escaping first.
      EXPECT_EQ(got.answer, (app::ipc::Answer{false, R"({"code":"invalid_input","detail":")" + c.detail + R"("})"}))
          << c.command << " " << c.args.substr(0, 120);
    }
  }
  // Only the accepted ones were kept: four profiles, the path at the limit.
  const auto listed = kb::json::from_text<std::vector<kb::api::ServerProfile>>(h.invoke("list_profiles").answer.text);
  ASSERT_TRUE(listed);
  // The mount of 200, the user name of 100, the format of 32 and the listen URL of 1000
  // characters.
  EXPECT_EQ(listed->size(), 4u);
  std::string shown;
  // The accepted path may reach the snapshot after the command has answered, hence the polling.
  EXPECT_TRUE(kb_test::eventually([&] {
    shown = h.invoke("get_snapshot").answer.text;
    return shown.find(std::string(4095, 'p')) != std::string::npos;
  }));
  // A run of 4096 would also have satisfied the search for 4095, so this is what rules out the
  // refused path.
  EXPECT_EQ(shown.find(std::string(4096, 'p')), std::string::npos);
}

}  // namespace
}  // namespace ipc_test
