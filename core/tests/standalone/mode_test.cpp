// The mode switch, the maintenance reservation and the busy test, and the
// role actions as the core carries them out.

#include "support/core_fixture.hpp"

#include "role/records.hpp"
#include "support/fs_seam.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kb_core_test {
namespace {

using kb::api::Mode;
using kb::role::Action;

// The id is set by hand because this profile goes straight into a stored state and not through
// save_profile, which would give a new one its id.
kb::api::ServerProfile closed_port_profile() {
  kb::api::ServerProfile p;
  p.id = "closed";
  p.host = "127.0.0.1";
  p.port = 9;  // nothing listens: the output keeps retrying, which is all these tests need
  p.mount = "/closed";
  return p;
}

// The one profile is there whether or not the station is on air. With on_air true the start brings
// up one output by itself; with false the profile waits, so a later StartSinks has something to
// start.
kb::persist::PersistedState standalone_state(bool on_air) {
  auto s = quiet_state();
  s.mode = Mode::Standalone;
  s.standalone.on_air = on_air;
  s.profiles.push_back(closed_port_profile());
  return s;
}

// The role stays as quiet_state leaves it, so the transition alone decides whether the core counts
// as busy: Requested and Released do, Completed does not.
kb::persist::PersistedState kestrun_in_handover(kb::api::TransitionState state) {
  auto s = quiet_state();
  s.mode = Mode::Kestrun;
  s.role_state.transition = kb::backend::Transition{"t1", state, kb::api::TransitionPart::Take};
  return s;
}

// The tests look at three layers: the public Broadcaster calls, the core's memory through core(),
// and the saved file through stored(). Comparing the last two shows whether a change was really
// saved or only made in memory.
class ModeTest : public CoreTest {
protected:
  // The sinks lock is held for the count alone, so the number is that of the moment of the call.
  std::size_t outputs() {
    auto list = core().sinks.lock();
    return list->size();
  }
  // Reads the file afresh on each call. An unreadable file fails the test but does not end it,
  // since ASSERT cannot be used in a function that returns a value. The caller then compares
  // against a default state, so the first failure is the one to look at.
  kb::persist::PersistedState stored() {
    auto s = kb::persist::PersistedState::from_bytes(kb_test::read_file(dir_ / "state.json"));
    EXPECT_TRUE(s);
    return s ? *s : kb::persist::PersistedState{};
  }
};

struct Case {
  const char* name;
  // Written to disk before the start, so the core comes up in it as after an ordinary restart.
  kb::persist::PersistedState state;
  // Runs the operation on the started core; gives the error kind or none.
  std::function<std::optional<CoreError::Kind>(Broadcaster&)> op;
  // Empty means that the operation must succeed.
  std::optional<CoreError::Kind> expected;
  // Taken before op runs, so a case that stops the station inside op still expects true here.
  bool busy_before;
};

// Folds success and failure into one value, so a single EXPECT_EQ in the loop serves both kinds of
// case.
std::optional<CoreError::Kind> kind_of(const kb::core::CoreResult<void>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

TEST_F(ModeTest, SwitchesAndReservationsFollowTheOnAirTest) {
  using K = CoreError::Kind;
  std::vector<Case> cases;
  // Setting the mode that is already set passes even while busy: the on-air test guards a change
  // of mode, not the call.
  cases.push_back({"same mode while on air", standalone_state(true),
                   [](Broadcaster& b) { return kind_of(b.set_mode(Mode::Standalone)); }, std::nullopt, true});
  // The same switch passes further down once a local stop has come first.
  cases.push_back({"leaving stand-alone on air", standalone_state(true),
                   [](Broadcaster& b) { return kind_of(b.set_mode(Mode::Kestrun)); }, K::OnAir, true});
  // Nothing is on air in these two handover cases, yet an open transition is enough to refuse the
  // switch.
  cases.push_back({"leaving Kestrun in a requested handover", kestrun_in_handover(kb::api::TransitionState::Requested),
                   [](Broadcaster& b) { return kind_of(b.set_mode(Mode::Standalone)); }, K::OnAir, true});
  cases.push_back({"leaving Kestrun in a released handover", kestrun_in_handover(kb::api::TransitionState::Released),
                   [](Broadcaster& b) { return kind_of(b.set_mode(Mode::Standalone)); }, K::OnAir, true});
  // A transition still on record but completed no longer holds the mode.
  cases.push_back({"leaving Kestrun after a completed handover",
                   kestrun_in_handover(kb::api::TransitionState::Completed),
                   [](Broadcaster& b) { return kind_of(b.set_mode(Mode::Standalone)); }, std::nullopt, false});
  cases.push_back({"leaving stand-alone after a local stop", standalone_state(true),
                   [](Broadcaster& b) {
                     // The stop has to take effect before it returns, because the switch on the
                     // next line is tested against the new state at once.
                     b.local_stop();
                     return kind_of(b.set_mode(Mode::Kestrun));
                   },
                   std::nullopt, true});
  cases.push_back({"reserving while on air", standalone_state(true),
                   [](Broadcaster& b) {
                     auto r = b.reserve_maintenance();
                     return r ? std::nullopt : std::optional<K>(r.error().kind());
                   },
                   K::OnAir, true});
  cases.push_back({"reserving twice", standalone_state(false),
                   [](Broadcaster& b) {
                     // The first guard lives until the lambda returns, so the reservation still
                     // stands when the second is asked for.
                     auto first = b.reserve_maintenance();
                     EXPECT_TRUE(first);
                     auto second = b.reserve_maintenance();
                     return second ? std::nullopt : std::optional<K>(second.error().kind());
                   },
                   K::Maintenance, false});
  cases.push_back({"reserving again after the guard went", standalone_state(false),
                   [](Broadcaster& b) {
                     { auto first = b.reserve_maintenance(); }
                     // The inner block has ended the first guard by now, and with it the
                     // reservation.
                     auto second = b.reserve_maintenance();
                     return second ? std::nullopt : std::optional<K>(second.error().kind());
                   },
                   std::nullopt, false});
  cases.push_back({"going on air while reserved", standalone_state(false),
                   [](Broadcaster& b) {
                     // The guard must stay a named local: a temporary would end on this line and
                     // the station could go on air.
                     auto guard = b.reserve_maintenance();
                     EXPECT_TRUE(guard);
                     // The refusal comes through the awaited result, so wait() is needed to see
                     // it.
                     return kind_of(b.go_on_air().wait());
                   },
                   K::Maintenance, false});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the state of the previous case and must come before start(), which reads it.
    write_state(c.state);
    auto& b = start();
    EXPECT_EQ(b.busy(), c.busy_before);
    // Baselines taken after the start, so that outputs brought up by the start itself are not
    // charged to the operation.
    const auto outputs_before = outputs();
    const auto generation_before = core().state.lock()->login_generation;
    const auto mode_before = b.snapshot().mode;
    EXPECT_EQ(c.op(b), c.expected);
    if (c.expected) {
      // A refusal changes nothing.
      EXPECT_EQ(outputs(), outputs_before);
      EXPECT_EQ(b.snapshot().mode, mode_before);
      // An unchanged generation means that a refused call leaves replies under the current login
      // valid.
      EXPECT_EQ(core().state.lock()->login_generation, generation_before);
    }
    b.shutdown();
    // Drops the fixture's instance so that the next round builds a new core from its own state; b
    // must not be used after this.
    broadcaster_.reset();
  }
}

// Follows one switch from stand-alone to Kestrun: the local stop ends the output, the switch
// raises the login generation, and a reply carrying the old number is then turned away.
TEST_F(ModeTest, ASwitchStopsTheOutputsAndDropsTheOtherModesReplies) {
  write_state(standalone_state(true));
  kb_test::CapturedLog log;
  auto& b = start();
  ASSERT_EQ(outputs(), 1u);
  // Needed first, since set_mode refuses to leave stand-alone while on air.
  b.local_stop();
  EXPECT_EQ(outputs(), 0u);
  EXPECT_FALSE(log.contains("heartbeat"));
  // Read after the local stop, so the rise by one measured below belongs to the switch alone.
  const auto generation = core().state.lock()->login_generation;
  ASSERT_TRUE(b.set_mode(Mode::Kestrun));
  EXPECT_TRUE(log.contains("mode changed mode=kestrun", "info"));
  EXPECT_EQ(stored().mode, Mode::Kestrun);
  {
    auto st = core().state.lock();
    EXPECT_EQ(st->login_generation, generation + 1);
    EXPECT_TRUE(st->config_needed);
    EXPECT_FALSE(st->persisted.standalone.on_air);
  }
  // A reply prepared under the previous generation is dropped.
  EXPECT_FALSE(core().drive_in(generation, kb::core::GoOnAirDecision{0, true}));
  // drive_in compares the number it is given with the current one. The reply carries the old one,
  // which is now one behind, so it returns false without acting on the grant.
  EXPECT_TRUE(log.contains("reply of a previous login dropped", "info"));
  // Asking for a decision under the old number gives nothing either.
  EXPECT_FALSE(core().decide(generation).has_value());
}

// The guard outlives the shutdown but not the core: broadcaster_ is kept, so the flag can still be
// read at the end.
TEST_F(ModeTest, AGuardDroppedAfterTheShutdownAndOnAnotherThreadEndsQuietly) {
  write_state(standalone_state(false));
  auto& b = start();
  auto guard = b.reserve_maintenance();
  ASSERT_TRUE(guard);
  // The reservation is visible to callers as the reason why going on air is blocked.
  EXPECT_TRUE(b.snapshot().go_on_air_blocker == kb::api::Blocker::Maintenance);
  b.shutdown();
  // The lambda is mutable so that its body can move g into a local. That local ends inside the
  // other thread, which is where the reservation is released.
  std::thread elsewhere([g = std::move(*guard)]() mutable { auto gone = std::move(g); });
  // Joined before the flag is read; otherwise the check could run ahead of the release.
  elsewhere.join();
  EXPECT_FALSE(core().state.lock()->maintenance);
}

// Runs action lists straight through execute, holding drive_lock for each call. The blocks end the
// lock before the outcome is read from the file, the sinks or a snapshot.
TEST_F(ModeTest, ActionListsSaveOnceAndInTheirPlace) {
  write_state(standalone_state(false));
  auto& b = start();
  (void)b;
  // "Persist, SetGain": the one save comes after the gain changed.
  {
    // A save opens a temporary file named after the process, such as .state.json.4321.tmp for
    // process 4321. Counting the opens of that name counts the saves.
    kb_test::OpenCounter writes(dir_ / (".state.json." + std::to_string(::getpid()) + ".tmp"));
    auto drive = kb::util::lock(core().drive_lock);
    core().execute({Action{Action::Persist{}}, Action{Action::SetGain{-6.0f}}});
    EXPECT_EQ(writes.opens(), 1);
  }
  // Persist stood first in the list, so finding the new gain in the file proves that the save was
  // held back until after SetGain.
  EXPECT_FLOAT_EQ(stored().gain_db, -6.0f);

  // "Persist, Persist, StartSinks": the flag is saved before the outputs start.
  {
    // Changed in memory only. The file still says off air, so the flag can reach it only through
    // the Persist that follows.
    auto st = core().state.lock();
    st->persisted.standalone.on_air = true;
  }
  {
    kb_test::OpenCounter writes(dir_ / (".state.json." + std::to_string(::getpid()) + ".tmp"));
    auto drive = kb::util::lock(core().drive_lock);
    // Two Persists in a row must fold into one save.
    core().execute({Action{Action::Persist{}}, Action{Action::Persist{}}, Action{Action::StartSinks{false}}});
    EXPECT_EQ(writes.opens(), 1);
  }
  EXPECT_TRUE(stored().standalone.on_air);
  EXPECT_EQ(outputs(), 1u);

  // A second start leaves the running outputs alone; a notice is the last error.
  const void* before = core().sinks.lock()->front().shared().get();
  {
    auto drive = kb::util::lock(core().drive_lock);
    // The notice comes last so that the snapshot's last error can be told to come from this list.
    core().execute({Action{Action::StartSinks{false}},
                    Action{Action::Notice{CoreError::update_required()}}});
  }
  // The same address means the same output object, so it was not stopped and started again.
  EXPECT_EQ(core().sinks.lock()->front().shared().get(), before);
  ASSERT_TRUE(b.snapshot().last_error);
  EXPECT_EQ(b.snapshot().last_error->kind(), CoreError::Kind::UpdateRequired);

  // Restart with outputs running restarts them.
  {
    auto drive = kb::util::lock(core().drive_lock);
    core().execute({Action{Action::Restart{}}});
  }
  ASSERT_EQ(outputs(), 1u);
  // Here the address must differ: the count is still one, but the output is a new one.
  EXPECT_NE(core().sinks.lock()->front().shared().get(), before);

  // StopSinks ends them; a restart with none running reopens the input only.
  {
    auto drive = kb::util::lock(core().drive_lock);
    // By the time Restart runs, StopSinks has emptied the list, so there is nothing to bring back
    // and the count stays at zero.
    core().execute({Action{Action::StopSinks{}}, Action{Action::Restart{}}});
  }
  EXPECT_EQ(outputs(), 0u);
}

// Calls start_sinks directly while the station is in standby. It has to look at the current state
// itself and do nothing, as a start can be overtaken by a stop.
TEST_F(ModeTest, AStartNoLongerWantedIsSkipped) {
  write_state(standalone_state(false));
  kb_test::CapturedLog log;
  auto& b = start();
  (void)b;
  core().start_sinks(false);
  EXPECT_EQ(outputs(), 0u);
  EXPECT_TRUE(log.contains("superseded start skipped role=standby local_stop=false maintenance=false", "info"));
}

}  // namespace
}  // namespace kb_core_test

namespace kb_core_test {
namespace {

// Feeds replies to drive_in with old and current epochs. The generation says which login a reply
// belongs to, the epoch which local action it follows; a reply can pass the first test and still
// be too old for the second.
TEST_F(ModeTest, BackendRepliesDecideUnderTheCurrentLogin) {
  auto s = quiet_state();
  s.mode = Mode::Kestrun;
  write_state(s);
  kb_test::CapturedLog log;
  auto& b = start();
  const auto generation = core().state.lock()->login_generation;
  const auto epoch = core().state.lock()->persisted.role_state.epoch;

  // Not granted: stays standby, says why.
  EXPECT_TRUE(core().drive_in(generation, kb::core::GoOnAirDecision{epoch, false}));
  EXPECT_TRUE(log.contains("handover pending: waiting for the backend to put this device on air", "info"));
  // drive_in returned true although nothing was granted: the result says that the reply was taken
  // up, not that the station went on air.
  EXPECT_EQ(b.role(), kb::api::Role::Standby);

  // A heartbeat prepared before the last local action is marked dropped.
  b.local_stop();
  // Shared with the decision, so the core can set the mark and the test can still read it
  // afterwards.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  kb::core::HeartbeatDecision stale;
  // Read before local_stop, which moved the epoch on, so this heartbeat counts as stale.
  stale.epoch = epoch;
  stale.dropped = dropped;
  EXPECT_TRUE(core().drive_in(generation, stale));
  EXPECT_TRUE(dropped->load());

  // A go-on-air reply from before the local stop is superseded.
  EXPECT_TRUE(core().drive_in(generation, kb::core::GoOnAirDecision{epoch, true}));
  // Granted, and under the right login, but the old epoch loses to the local stop. Without this
  // rule a late reply would undo what the operator just did.
  EXPECT_EQ(b.role(), kb::api::Role::Standby);

  // Granted and current: on air, saved (no outputs: nothing to send yet).
  const auto now = core().state.lock()->persisted.role_state.epoch;
  // The epoch is read anew after the stop, and no generation is given, so the epoch is what makes
  // this reply current.
  EXPECT_TRUE(core().drive_in(std::nullopt, kb::core::GoOnAirDecision{now, true}));
  EXPECT_EQ(b.role(), kb::api::Role::OnAir);
  EXPECT_EQ(stored().role_state.role, kb::api::Role::OnAir);
  // Going on air also clears the local stop in the saved state, so it does not survive into the
  // next start.
  EXPECT_FALSE(stored().role_state.local_stop);
}

}  // namespace
}  // namespace kb_core_test
