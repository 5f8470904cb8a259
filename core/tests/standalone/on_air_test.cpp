// The stand-alone station on air against icecast2: going on air, profile
// edits while on air, the local stop, two requests at once, a failing
// encoder, and the live byte counts that stay out of the published snapshot.

#include "support/core_fixture.hpp"
#include "support/standalone_support.hpp"

#include "core/outputs_testing.hpp"
#include "core/snapshot_testing.hpp"
#include "json/codec.hpp"
#include "support/logind_mock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace kb_core_test {
namespace {

using kb::api::Role;
using kb::api::ServerProfile;
using kb::api::SinkState;
using standalone_test::icecast_profile;
using standalone_test::listed_sources;
using standalone_test::shoutcast_profile;

// Saved with the profiles that have to connect, and searched for in the log at the end of the
// first test.
constexpr const char* kPassword = "hackme";

// The constructor writes an off-air stand-alone state before a test calls start(), so a test that
// needs another state writes its own over it first. Outputs are checked from both ends: running()
// looks inside the core, listed_sources asks the server what it sees.
class OnAirTest : public CoreTest {
protected:
  OnAirTest() {
    auto s = quiet_state();
    s.mode = kb::api::Mode::Standalone;
    write_state(s);
  }

  // Adds the test server's own authority, without which the TLS output would have no reason to
  // accept its certificate.
  kb::api::CoreOptions tls_options() const {
    auto o = options();
    o.extra_ca = server_.ca().cert_file();
    return o;
  }

  // The output thread of each running output, by profile id.
  std::map<std::string, const void*> running() {
    // Two of these maps taken at different times tell what an edit did: the same address for an id
    // means the output was left alone, another address means it was restarted.
    std::map<std::string, const void*> out;
    auto list = core().sinks.lock();
    // Outputs without a profile id would share the empty key, the last one winning, so the size of
    // the map is a true count only while the ids are set and distinct.
    for (const auto& h : *list) out[h.spec().profile_id.value_or("")] = h.shared().get();
    return out;
  }

  std::size_t count_lines(const kb_test::CapturedLog& log, const std::string& text) {
    std::size_t n = 0;
    // A line counts once, however often the text occurs in it.
    for (const auto& l : log.lines()) n += l.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Built before the constructor body and anew for each test, so no mount is left over from
  // another test.
  kb_test::IcecastServer server_;
};

// One long run, because each step builds on the outputs the step before left running: start,
// settle, edit, save unchanged, new password, delete, disable, stop.
TEST_F(OnAirTest, FiveProfilesGoOnAirAndFollowTheirEditsUntilTheLocalStop) {
  // Has to exist before start(), since its address goes into the environment through which the
  // core finds the bus.
  kb_test::LogindMock logind;
  kb_test::EnvOverride bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  // With the variable absent the core takes its inhibitor, which the mock can then count.
  kb_test::EnvOverride inhibit("KESTRUN_BROADCASTER_NO_INHIBIT", std::nullopt);
  kb_test::CapturedLog log;
  auto& b = start(tls_options());

  auto tcp = icecast_profile(server_, "/tcp", 128);
  auto tls = icecast_profile(server_, "/tls", 64, true);
  auto shout = shoutcast_profile(server_, 128);
  auto off = icecast_profile(server_, "/off", 128);
  off.enabled = false;
  auto ogg = icecast_profile(server_, "/ogg", 128);
  ogg.format = "ogg";
  std::vector<ServerProfile> saved;
  for (auto p : {tcp, tls, shout, off, ogg}) {
    auto r = b.save_profile(p, std::string(kPassword));
    ASSERT_TRUE(r) << r.error().debug();
    // Keeps the profiles with the ids they were given: 0 is tcp, 1 tls, 2 shout, 3 off and 4 ogg.
    // The checks below rely on this order.
    saved.push_back(*r);
  }
  // Saving while off air starts nothing.
  EXPECT_TRUE(running().empty());

  ASSERT_TRUE(b.go_on_air().wait());
  // Of five profiles, off is disabled and ogg cannot be sent, which leaves three outputs. They
  // need two encoders, because /tcp and the Shoutcast one share 128 kbit/s and /tls has 64.
  EXPECT_TRUE(log.contains("on air: sinks started sinks=3 encoders=2", "info"));
  // go_on_air returns before the outputs have connected, so the server's list has to be waited
  // for.
  ASSERT_TRUE(kb_test::eventually([&] { return listed_sources(server_).size() == 3; }, std::chrono::seconds(15)))
      << server_.error_log();
  const auto listed = listed_sources(server_);
  EXPECT_EQ(listed.count("/tcp"), 1u);
  EXPECT_EQ(listed.count("/tls"), 1u);
  EXPECT_EQ(listed.count(kb_test::IcecastServer::kShoutcastMount), 1u);
  // Decodes what a listener would get: a listed mount could still be carrying silence.
  EXPECT_GT(standalone_test::decoded_level(server_, "/tcp", 120), 0.02);
  EXPECT_GT(standalone_test::decoded_level(server_, "/tls", 120), 0.02);

  const auto snap = b.snapshot();
  // Four, not three: the disabled profile is left out, but the unsupported one is shown so that
  // the user can see why it is not heard.
  ASSERT_EQ(snap.sinks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(snap.sinks[i].stream_id, static_cast<std::int64_t>(i));
  // Place 3 holds saved[4], because the disabled saved[3] takes no place and the rest move up.
  EXPECT_EQ(snap.sinks[3].profile_id, saved[4].id);
  EXPECT_EQ(snap.sinks[3].state, SinkState::Unsupported);
  EXPECT_EQ(snap.sinks[2].mount, "");
  // One inhibitor serves the station as a whole, however many outputs it has.
  EXPECT_EQ(logind.inhibitors().size(), 1u);

  // Live byte counts grow; the published snapshot and its file do not.
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        // snapshot() is asked directly here; what the publisher has sent out is checked separately
        // below, as it may lag behind.
        const auto s = b.snapshot();
        return s.sinks[0].state == SinkState::Connected && s.sinks[1].state == SinkState::Connected &&
               s.sinks[2].state == SinkState::Connected;
      },
      std::chrono::seconds(30)));
  // The publisher has caught up: the connections are published and mirrored.
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        // A copy, so the states and the text compared with the file come from the same snapshot
        // even if a new one is published meanwhile.
        const auto published = *b.snapshots().borrow();
        const bool connected = published.sinks.size() == 4 && published.sinks[0].state == SinkState::Connected &&
                               published.sinks[1].state == SinkState::Connected &&
                               published.sinks[2].state == SinkState::Connected;
        // The file is compared as text and has to match fully. Only then is it settled enough to
        // serve as the baseline below.
        return connected && kb_test::read_file(dir_ / "snapshot.json") == kb::json::to_text(published);
      },
      std::chrono::seconds(30)));
  const auto file_before = kb_test::read_file(dir_ / "snapshot.json");
  const auto published_before = *b.snapshots().borrow();
  const auto live_before = b.snapshot().sinks[0].bytes_sent;
  // Bytes flow meanwhile, and the publisher makes 25 passes of at least
  // 100 ms each: more than the 2 s after which it may write the file again.
  const auto passes_before = kb::core::publisher_passes_for_testing();
  ASSERT_TRUE(kb_test::eventually(
      [&] {
        // Both conditions are needed: without flowing bytes an unchanged file proves nothing, and
        // without 25 passes, 2.5 seconds at the least, the write limit could be what kept it
        // unchanged.
        return b.snapshot().sinks[0].bytes_sent > live_before &&
               kb::core::publisher_passes_for_testing() >= passes_before + 25;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(kb_test::read_file(dir_ / "snapshot.json"), file_before);
  EXPECT_TRUE(*b.snapshots().borrow() == published_before);

  // A new genre restarts that output alone.
  const auto threads = running();
  ASSERT_EQ(threads.size(), 3u);
  // The server's own entry for each mount, to be compared after the edit. An entry that stays
  // equal shows that the server noticed nothing on that mount.
  const auto starts = listed_sources(server_);
  auto edited = saved[0];
  edited.genre = "jazz";
  // No password is passed, which leaves the stored one in place.
  ASSERT_TRUE(b.save_profile(edited, std::nullopt));
  // An edit counts as one output removed and one added, so the total stays at three.
  EXPECT_TRUE(log.contains("profiles changed: sinks synced sinks=3 added=1 removed=1", "info"));
  auto after = running();
  EXPECT_NE(after[saved[0].id], threads.at(saved[0].id));
  EXPECT_EQ(after[saved[1].id], threads.at(saved[1].id));
  EXPECT_EQ(after[saved[2].id], threads.at(saved[2].id));
  // The restarted output has to connect again, so its mount may be missing for a moment.
  ASSERT_TRUE(kb_test::eventually([&] { return listed_sources(server_).count("/tcp") == 1; },
                                  std::chrono::seconds(15)));
  const auto restarted = listed_sources(server_);
  EXPECT_EQ(restarted.at("/tls"), starts.at("/tls"));
  EXPECT_EQ(restarted.at(kb_test::IcecastServer::kShoutcastMount),
            starts.at(kb_test::IcecastServer::kShoutcastMount));

  // Saved unchanged: nothing moves, nothing is logged.
  const auto synced = count_lines(log, "profiles changed");
  ASSERT_TRUE(b.save_profile(edited, std::nullopt));
  EXPECT_EQ(count_lines(log, "profiles changed"), synced);
  EXPECT_EQ(running(), after);

  // A new password restarts its output.
  ASSERT_TRUE(b.save_profile(saved[2], std::string("another-secret")));
  auto repassed = running();
  // The check is on the output, not on the server: whether the server takes the new password plays
  // no part here.
  EXPECT_NE(repassed[saved[2].id], after[saved[2].id]);
  EXPECT_EQ(repassed[saved[1].id], after[saved[1].id]);

  // Deleting stops its output.
  ASSERT_TRUE(b.delete_profile(saved[1].id));
  EXPECT_EQ(running().count(saved[1].id), 0u);
  // Three outputs less the deleted one.
  EXPECT_EQ(running().size(), 2u);

  // Every profile disabled: no output, still on air, the inhibitor held.
  for (const auto& p : b.list_profiles()) {
    // A copy with one field changed, so disabling is the only edit saved. The profile that was
    // disabled from the start goes through unchanged.
    auto q = p;
    q.enabled = false;
    ASSERT_TRUE(b.save_profile(q, std::nullopt));
  }
  EXPECT_TRUE(running().empty());
  // Being on air belongs to the role, not to the number of outputs. Were it tied to the outputs,
  // disabling the last profile would silently take the station off air.
  EXPECT_EQ(b.role(), Role::OnAir);
  EXPECT_TRUE(b.busy());
  EXPECT_EQ(logind.inhibitors().size(), 1u);

  b.local_stop();
  EXPECT_EQ(b.role(), Role::Standby);
  // The release reaches the mock over the bus, a little after local_stop has returned, whereas the
  // role above has changed at once.
  EXPECT_TRUE(kb_test::eventually([&] { return logind.inhibitors().empty(); }, std::chrono::seconds(5)));
  auto stored = kb::persist::PersistedState::from_bytes(kb_test::read_file(dir_ / "state.json"));
  ASSERT_TRUE(stored);
  // Saved as off air, so the next start does not bring the station back.
  EXPECT_FALSE(stored->standalone.on_air);

  const auto text = log.all_text();
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find("another-secret"), std::string::npos);
}

// Whichever thread comes first wins. The test does not care which, only that the other is told so
// and adds nothing.
TEST_F(OnAirTest, TwoGoOnAirsAtOnceOneSucceedsOneFindsItOnAir) {
  auto& b = start();
  ASSERT_TRUE(b.save_profile(icecast_profile(server_, "/one", 128), std::string(kPassword)));
  // Each thread writes its own result, and both are read after the joins, so they need no lock.
  std::optional<kb::core::CoreResult<void>> first, second;
  std::thread a([&] { first = b.go_on_air().wait(); });
  std::thread c([&] { second = b.go_on_air().wait(); });
  a.join();
  c.join();
  ASSERT_TRUE(first && second);
  // Unequal means exactly one success; two successes or two failures would both fail here.
  EXPECT_NE(first->has_value(), second->has_value());
  const auto& failed = first->has_value() ? *second : *first;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::AlreadyOnAir);
  // The losing request has not started a second output for the same profile.
  EXPECT_EQ(running().size(), 1u);
}

TEST_F(OnAirTest, AnEncoderThatCannotBeCreatedLeavesTheOtherBitRateStreaming) {
  // In place before the station goes on air, when the encoders are made, and undone at the end of
  // the scope.
  kb::core::ScopedEncoderFactoryForTesting failing([](std::uint32_t kbps, std::uint32_t rate) {
    // The type is written out because both returns of the lambda must have the same type as the
    // result of create.
    if (kbps == 64) return kb::util::Result<kb::encoder::lame::Mp3Encoder, std::string>(kb::util::err(std::string("refused")));
    return kb::encoder::lame::Mp3Encoder::create(kbps, rate);
  });
  kb_test::CapturedLog log;
  auto& b = start();
  ASSERT_TRUE(b.save_profile(icecast_profile(server_, "/low", 64), std::string(kPassword)));
  ASSERT_TRUE(b.save_profile(icecast_profile(server_, "/high", 128), std::string(kPassword)));
  // Succeeds although one encoder fails: a partial failure is reported in last_error and not as a
  // failed request.
  ASSERT_TRUE(b.go_on_air().wait());
  EXPECT_TRUE(log.contains("encoder 64 kbps: refused", "error"));
  // The 64 kbit/s profile has no encoder, so neither it nor its encoder is counted.
  EXPECT_TRUE(log.contains("on air: sinks started sinks=1 encoders=1", "info"));
  const auto snap = b.snapshot();
  ASSERT_TRUE(snap.last_error);
  EXPECT_EQ(snap.last_error->kind(), CoreError::Kind::Audio);
  // The text a user sees is the same as the one logged.
  EXPECT_EQ(snap.last_error->detail().value_or(""), "encoder 64 kbps: refused");
  EXPECT_EQ(b.role(), Role::OnAir);
  ASSERT_TRUE(kb_test::eventually([&] { return listed_sources(server_).count("/high") == 1; },
                                  std::chrono::seconds(15)));
  // Checked after /high has appeared, so the outputs have had time to connect and an absent /low
  // means more than a slow start.
  EXPECT_EQ(listed_sources(server_).count("/low"), 0u);
  EXPECT_GT(standalone_test::decoded_level(server_, "/high", 80), 0.02);
}

}  // namespace
}  // namespace kb_core_test

namespace kb_core_test {
namespace {

// A station that once logged in keeps that configuration's sample rate, and
// its engine runs at it from the start: at 22,050 Hz MP3 has 64 kbit/s but
// not 192, which the encoder would quietly turn into another rate while the
// server is told 192.
TEST_F(OnAirTest, AtTheEnginesRateAProfileIsHeardAtTheBitRateItAnnouncesAndOneItCannotCarryIsNeverSent) {
  auto state = quiet_state();
  state.mode = kb::api::Mode::Standalone;
  kb::backend::DeviceConfig kept;
  // A configuration on record is what sets the engine's rate here, even though the station runs
  // stand-alone.
  kept.audio.sample_rate = 22050;
  state.config = kept;
  // Replaces the state written by the fixture's constructor, which has no such configuration.
  write_state(state);
  auto& b = start();
  // Asserted first, since the rest of the test has no meaning at another rate.
  ASSERT_EQ(core().sample_rate, 22050u);
  auto low = b.save_profile(icecast_profile(server_, "/low", 64), std::string(kPassword));
  auto high = b.save_profile(icecast_profile(server_, "/high", 192), std::string(kPassword));
  // Saving accepts 192 even so: the bit rate is valid in itself, and the conflict with the
  // engine's rate shows only when the outputs are started.
  ASSERT_TRUE(low && high);
  ASSERT_TRUE(b.go_on_air().wait());
  ASSERT_TRUE(kb_test::eventually([&] { return listed_sources(server_).count("/low") == 1; },
                                  std::chrono::seconds(60)));

  const auto heard = standalone_test::listen(server_, "/low", 16 * 1024);
  // A missing header gives an empty text and a failed comparison, where at() alone would throw.
  EXPECT_EQ(heard.head.count("icy-br") ? heard.head.at("icy-br") : "", "64");
  // An MP3 frame at 22,050 Hz holds 576 samples, which at 64 kbit/s is about 209 bytes. Twenty of
  // them are about 4,180 bytes, or half a second of sound.
  ASSERT_GE(heard.frames.size(), 20u);
  for (const auto& frame : heard.frames) {
    // Read from the frames themselves, so what is sent is held against what the header announced.
    EXPECT_EQ(frame.bitrate_kbps, 64u);
    EXPECT_EQ(frame.sample_rate, 22050u);
  }

  EXPECT_EQ(listed_sources(server_).count("/high"), 0u);
  EXPECT_EQ(running().count((*high).id), 0u);
  const auto snap = b.snapshot();
  const kb::api::SinkStatus* shown = nullptr;
  for (const auto& s : snap.sinks) {
    // Points into snap, which stays alive to the end of the test.
    if (s.profile_id == (*high).id) shown = &s;
  }
  // Has to end the test on failure, as the lines below follow the pointer.
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->state, SinkState::Unsupported);
  EXPECT_EQ(shown->error_code, "unsupported_bitrate");
  EXPECT_EQ(shown->error, "bit rate 192 kbit/s is not supported at 22050 Hz");
}

}  // namespace
}  // namespace kb_core_test
