// The device role's decisions: each takes the core's facts and a backend
// reply, changes the state and yields the actions the core runs, in order.
#include "backend/records_reply.hpp"
#include "persist/state.hpp"
#include "role/records.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api = kestrun_broadcaster_core::api;
namespace backend = kestrun_broadcaster_core::backend;
namespace persist = kestrun_broadcaster_core::persist;
namespace role = kestrun_broadcaster_core::role;

using api::Role;
using api::TransitionPart;
using api::TransitionState;
using role::Facts;
using role::RoleState;

namespace {

// role_lines keeps only lines with this target. If the logging target of the role code changes,
// rows that expect a line fail, while rows that expect none go on passing.
constexpr std::string_view kTarget = "kestrun_broadcaster_core::role";

backend::Transition transition(std::string id, TransitionState state, std::optional<TransitionPart> part) {
  return backend::Transition{std::move(id), state, part};
}

backend::Desired desired(Role r, float gain = 0.0f, std::optional<std::string> input = std::nullopt) {
  return backend::Desired{r, gain, std::move(input)};
}

backend::Command command(std::string id, std::string type = "restart") {
  return backend::Command{std::move(id), std::move(type)};
}

// The role lines logged meanwhile, "level message".
std::vector<std::string> role_lines(const kb_test::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.target == kTarget) out.push_back(l.level + " " + l.message);
  }
  return out;
}

std::vector<std::string> lines(std::initializer_list<std::string_view> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

RoleState on_air() {
  RoleState s;
  s.role = Role::OnAir;
  return s;
}

}  // namespace

// ---- reconcile --------------------------------------------------------------------

TEST(RoleReconcile, BringsTheOutputsInLineWithTheRole) {
  // The actions text is the whole list printed by to_string, so a row fixes the order as well as
  // the set. An empty text means the call yields nothing, and facts a row leaves out keep their
  // defaults.
  struct Case {
    std::string_view what;
    RoleState state;
    Facts facts;
    std::string_view actions;
    Role role_after;
  };
  // The role is still OnAir here although the stop is set, which is the gap reconcile closes: it
  // moves the role to Standby and asks for that to be saved before the outputs stop.
  RoleState stopped = on_air();
  stopped.local_stop = true;
  RoleState taking = on_air();
  taking.transition = transition("t", TransitionState::Released, TransitionPart::Take);
  RoleState requested = on_air();
  requested.transition = transition("t", TransitionState::Requested, TransitionPart::Take);
  // A start needs ready_to_send, no maintenance and outputs not yet running; if one is lacking the
  // role stays OnAir, so a later call can still start them. Among these rows take is true only for
  // a Released handover with part Take; the same handover while Requested gives take=false.
  const Case cases[] = {
      {"stopped locally while sending", stopped, {.sending = true}, "Persist, StopSinks", Role::Standby},
      {"stopped locally, outputs already down", stopped, {.ready_to_send = true}, "Persist", Role::Standby},
      {"on air, nothing running", on_air(), {.ready_to_send = true}, "StartSinks(take=false)", Role::OnAir},
      {"on air, taking a released handover", taking, {.ready_to_send = true}, "StartSinks(take=true)", Role::OnAir},
      {"on air, handover still requested", requested, {.ready_to_send = true}, "StartSinks(take=false)", Role::OnAir},
      {"on air, not ready", on_air(), {}, "", Role::OnAir},
      {"on air, maintenance", on_air(), {.ready_to_send = true, .maintenance = true}, "", Role::OnAir},
      {"on air and sending", on_air(), {.sending = true, .ready_to_send = true}, "", Role::OnAir},
      {"standby while sending", RoleState{}, {.sending = true}, "StopSinks", Role::Standby},
      {"standby, quiet", RoleState{}, {.ready_to_send = true}, "", Role::Standby},
  };
  for (auto c : cases) {
    EXPECT_EQ(role::to_string(c.state.reconcile(c.facts)), c.actions) << c.what;
    EXPECT_EQ(c.state.role, c.role_after) << c.what;
  }
}

// ---- apply_desired ----------------------------------------------------------------

TEST(RoleApplyDesired, DecisionTable) {
  struct Case {
    std::string_view what;
    RoleState state;
    std::uint64_t rev;
    backend::Desired wanted;
    Facts facts;
    std::string_view actions;
    Role role_after;
    std::uint64_t applied_after;
    std::vector<std::string> log;
  };
  // The stored state differs from what the rows ask for in role and gain, so a revision taken by
  // mistake would show up in the comparison with before. Revision 5 equals the applied one and 4
  // is below it; both count as already handled.
  RoleState at5;
  at5.applied_rev = 5;
  at5.desired_rev = 5;
  at5.desired = desired(Role::Standby, -1.0f);
  RoleState releasing = on_air();
  releasing.transition = transition("t", TransitionState::Requested, TransitionPart::Release);
  // The two stops differ only in whether the backend has been told. An on-air revision that meets
  // an untold stop may have been decided without knowing of it, so it is ignored; after a told one
  // it counts as a fresh order and is followed.
  RoleState stop_unreported;
  stop_unreported.local_stop = true;
  RoleState stop_reported = stop_unreported;
  stop_reported.local_stop_reported = true;
  RoleState taking;
  taking.transition = transition("t", TransitionState::Released, TransitionPart::Take);
  const Facts ready{.ready_to_send = true};

  // A revision that is taken yields Persist, SetGain, SetInput and a closing Persist. A change of
  // role or outputs adds a Persist of its own in between, ahead of StopSinks or StartSinks, so the
  // new role can be saved before the outputs follow. HeartbeatNow comes only in the row where a
  // stop serves a Requested release. A needed update keeps a standby device off the air but does
  // not take down one already on air.
  const Case cases[] = {
      {"same revision", at5, 5, desired(Role::OnAir), ready, "", Role::Standby, 5, {}},
      {"older revision", at5, 4, desired(Role::OnAir), ready, "", Role::Standby, 5, {}},
      {"on air deferred by maintenance", RoleState{}, 1, desired(Role::OnAir), {.ready_to_send = true, .maintenance = true},
       "", Role::Standby, 0, lines({"info maintenance reservation held: on-air revision deferred rev=1"})},
      {"maintenance, already on air and sending", on_air(), 1, desired(Role::OnAir, 2.0f),
       {.sending = true, .ready_to_send = true, .maintenance = true}, "Persist, SetGain(2.0), SetInput(default), Persist",
       Role::OnAir, 1, {}},
      {"maintenance with an unreported local stop", stop_unreported, 1, desired(Role::OnAir),
       {.ready_to_send = true, .maintenance = true}, "Persist, SetGain(0.0), SetInput(default), Persist", Role::Standby, 1,
       lines({"info stopped locally: on-air revision ignored rev=1"})},
      {"standby for a releasing device", releasing, 2, desired(Role::Standby, -2.5f, "mic"), {.sending = true},
       "Persist, SetGain(-2.5), SetInput(\"mic\"), Persist, StopSinks, HeartbeatNow, Persist", Role::Standby, 2, {}},
      {"standby while sending, no handover", RoleState{}, 2, desired(Role::Standby), {.sending = true},
       "Persist, SetGain(0.0), SetInput(default), Persist, StopSinks, Persist", Role::Standby, 2, {}},
      {"standby when already standby", RoleState{}, 2, desired(Role::Standby), ready,
       "Persist, SetGain(0.0), SetInput(default), Persist", Role::Standby, 2, {}},
      {"on air after an unreported stop", stop_unreported, 3, desired(Role::OnAir), ready,
       "Persist, SetGain(0.0), SetInput(default), Persist", Role::Standby, 3,
       lines({"info stopped locally: on-air revision ignored rev=3"})},
      {"on air after a reported stop", stop_reported, 3, desired(Role::OnAir), ready,
       "Persist, SetGain(0.0), SetInput(default), Persist, StartSinks(take=false), Persist", Role::OnAir, 3, {}},
      {"on air needing an update", RoleState{}, 3, desired(Role::OnAir), {.update_required = true, .ready_to_send = true},
       "Persist, SetGain(0.0), SetInput(default), Notice(UpdateRequired), Persist", Role::Standby, 3, {}},
      {"on air needing an update, already on air", on_air(), 3, desired(Role::OnAir),
       {.update_required = true, .ready_to_send = true},
       "Persist, SetGain(0.0), SetInput(default), Persist, StartSinks(take=false), Persist", Role::OnAir, 3, {}},
      {"on air, not ready to send", RoleState{}, 3, desired(Role::OnAir), {},
       "Persist, SetGain(0.0), SetInput(default), Persist, Persist", Role::OnAir, 3, {}},
      {"on air and sending already", on_air(), 3, desired(Role::OnAir), {.sending = true, .ready_to_send = true},
       "Persist, SetGain(0.0), SetInput(default), Persist", Role::OnAir, 3, {}},
      {"on air taking a released handover", taking, 3, desired(Role::OnAir), ready,
       "Persist, SetGain(0.0), SetInput(default), Persist, StartSinks(take=true), Persist", Role::OnAir, 3, {}},
  };
  for (auto c : cases) {
    kb_test::CapturedLog log;
    const RoleState before = c.state;
    EXPECT_EQ(role::to_string(c.state.apply_desired(c.rev, c.wanted, c.facts)), c.actions) << c.what;
    EXPECT_EQ(c.state.role, c.role_after) << c.what;
    EXPECT_EQ(c.state.applied_rev, c.applied_after) << c.what;
    EXPECT_EQ(role_lines(log), c.log) << c.what;
    if (c.actions.empty()) {
      EXPECT_EQ(c.state, before) << c.what << ": nothing may change";
    } else {
      // Holds even in rows where the role does not follow, such as an unreported stop or a needed
      // update: the wish is stored and the revision counts as applied, though the device stays in
      // Standby.
      EXPECT_EQ(c.state.desired, c.wanted) << c.what;
      EXPECT_EQ(c.state.desired_rev, c.rev) << c.what;
    }
  }
}

TEST(RoleApplyDesired, LocalStopClearsOnlyWhenTheRevisionIsTaken) {
  // Both flags go together once an on-air revision is really followed; leaving local_stop set
  // would make the next reconcile take the device off the air again.
  RoleState s;
  s.local_stop = true;
  s.local_stop_reported = true;
  s.apply_desired(1, desired(Role::OnAir), {.ready_to_send = true});
  EXPECT_FALSE(s.local_stop);
  EXPECT_FALSE(s.local_stop_reported);

  RoleState unreported;
  unreported.local_stop = true;
  unreported.apply_desired(1, desired(Role::OnAir), {.ready_to_send = true});
  // The stop has to outlive the ignored revision: the next heartbeat still has to carry it, and
  // clearing it here would lose it unreported.
  EXPECT_TRUE(unreported.local_stop);
  // Counted as applied: the same revision later does nothing.
  unreported.local_stop_reported = true;
  EXPECT_EQ(role::to_string(unreported.apply_desired(1, desired(Role::OnAir), {.ready_to_send = true})), "");
  EXPECT_EQ(unreported.role, Role::Standby);
}

TEST(RoleApplyDesired, ADeferredRevisionAppliesOnceTheReservationEnds) {
  RoleState s;
  // Maintenance defers instead of refusing: applied_rev stays 0, so when the backend repeats
  // revision 7 it still counts as new. An on-air revision ignored for an unreported stop is the
  // opposite case, because that one is marked applied and is not looked at again.
  EXPECT_EQ(role::to_string(s.apply_desired(7, desired(Role::OnAir), {.ready_to_send = true, .maintenance = true})), "");
  EXPECT_EQ(s.applied_rev, 0u);
  EXPECT_FALSE(s.desired);
  EXPECT_EQ(role::to_string(s.apply_desired(7, desired(Role::OnAir), {.ready_to_send = true})),
            "Persist, SetGain(0.0), SetInput(default), Persist, StartSinks(take=false), Persist");
  EXPECT_EQ(s.role, Role::OnAir);
  EXPECT_EQ(s.applied_rev, 7u);
}

TEST(RoleApplyDesired, AGainOutsideTheInputRangeIsStoredAndAppliedClamped) {
  struct Case {
    float asked;
    float kept;
    bool warned;
  };
  // Values past a bound, infinities included, end on the nearer bound, and the bounds themselves
  // pass without a warning. NaN compares false with both bounds, so a plain clamp would let it
  // through; it becomes 0.0 instead.
  const Case cases[] = {
      {3e38f, 20.0f, true},
      {-3e38f, -30.0f, true},
      {20.5f, 20.0f, true},
      {std::numeric_limits<float>::infinity(), 20.0f, true},
      {-std::numeric_limits<float>::infinity(), -30.0f, true},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, true},
      {-30.0f, -30.0f, false},
      {20.0f, 20.0f, false},
      {-4.5f, -4.5f, false},
  };
  for (const auto& c : cases) {
    kb_test::CapturedLog log;
    RoleState s;
    const auto actions = s.apply_desired(1, desired(Role::Standby, c.asked), {});
    ASSERT_TRUE(s.desired);
    EXPECT_EQ(s.desired->gain_db, c.kept) << c.asked;
    // With a Standby wish and default facts the list opens with Persist, so SetGain sits at index
    // 1; the size is asserted first because the next line indexes without a check.
    ASSERT_GE(actions.size(), 2u);
    const auto* set = std::get_if<role::Action::SetGain>(&actions[1].kind);
    ASSERT_NE(set, nullptr) << c.asked;
    EXPECT_EQ(set->db, c.kept) << c.asked;
    EXPECT_EQ(log.contains("the backend asked for a gain outside -30..20 dB", "warning"), c.warned) << c.asked;
  }
}

// ---- on_go_on_air_ok --------------------------------------------------------------

TEST(RoleGoOnAirOk, DecisionTable) {
  struct Case {
    std::string_view what;
    RoleState state;
    std::uint64_t epoch;
    bool granted;
    Facts facts;
    std::string_view actions;
    Role role_after;
    bool local_stop_after;
    std::vector<std::string> log;
  };
  // Both flags start set and the epoch is 4, so each row built on this state shows whether the
  // reply was accepted: an accepted one clears the stop even when it grants nothing, and a stale
  // one leaves it.
  RoleState stopped;
  stopped.local_stop = true;
  stopped.local_stop_reported = true;
  stopped.epoch = 4;
  const Facts ready{.ready_to_send = true};
  RoleState sending_on_air = on_air();
  sending_on_air.epoch = 4;
  // The epoch has to match exactly, so 3 and 5 are both refused. An accepted reply starts with
  // Persist and ends with HeartbeatNow. A grant that moves the role adds a second Persist, and
  // StartSinks only if the device is ready: without that the role is OnAir and reconcile can start
  // the outputs later. Under maintenance the grant does not move the role.
  const Case cases[] = {
      {"older epoch", stopped, 3, true, ready, "", Role::Standby, true,
       lines({"info go-on-air reply superseded by a newer local action: ignored"})},
      {"newer epoch", stopped, 5, true, ready, "", Role::Standby, true,
       lines({"info go-on-air reply superseded by a newer local action: ignored"})},
      {"granted", stopped, 4, true, ready, "Persist, Persist, StartSinks(take=false), HeartbeatNow", Role::OnAir, false, {}},
      {"granted, not ready", stopped, 4, true, {}, "Persist, Persist, HeartbeatNow", Role::OnAir, false, {}},
      {"not granted", stopped, 4, false, ready, "Persist, HeartbeatNow", Role::Standby, false, {}},
      {"granted under maintenance", stopped, 4, true, {.ready_to_send = true, .maintenance = true},
       "Persist, HeartbeatNow", Role::Standby, false, {}},
      {"granted, already on air and sending", sending_on_air, 4, true, {.sending = true, .ready_to_send = true},
       "Persist, HeartbeatNow", Role::OnAir, false, {}},
  };
  for (auto c : cases) {
    kb_test::CapturedLog log;
    EXPECT_EQ(role::to_string(c.state.on_go_on_air_ok(c.epoch, c.granted, c.facts)), c.actions) << c.what;
    EXPECT_EQ(c.state.role, c.role_after) << c.what;
    EXPECT_EQ(c.state.local_stop, c.local_stop_after) << c.what;
    // Held to the same expectation as local_stop, because a reported mark left without a stop
    // would make a later stop look as if the backend knew of it.
    EXPECT_EQ(c.state.local_stop_reported, c.local_stop_after) << c.what;
    EXPECT_EQ(role_lines(log), c.log) << c.what;
  }
}

// ---- on_heartbeat_reply -----------------------------------------------------------

TEST(RoleHeartbeatReply, CommandsRunOncePerId) {
  RoleState s;
  backend::HeartbeatReply reply;
  // The repeated id has to be caught within one reply as well as across replies. Persist comes
  // before Restart so that the id can be saved first; in the other order a restarted core could
  // find c1 still listed and run it again.
  reply.commands = {command("c1"), command("c1")};
  EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {})), "Persist, Restart");
  EXPECT_EQ(s.executed_commands, std::vector<std::string>{"c1"});
  // Listed again: already run.
  EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {})), "");

  // A second command beside the first runs alone; the order is kept.
  reply.commands = {command("c1"), command("c2"), command("c3")};
  EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {})), "Persist, Restart, Restart");
  EXPECT_EQ(s.executed_commands, (std::vector<std::string>{"c1", "c2", "c3"}));

  // No longer listed: forgotten, so listed later it runs again.
  reply.commands = {command("c3")};
  EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {})), "Persist");
  EXPECT_EQ(s.executed_commands, std::vector<std::string>{"c3"});
  // c1 runs again because the reply with only c3 dropped it. In the list c3 comes first although
  // the reply names c1 first: ids already known keep their place and new ones go to the end.
  reply.commands = {command("c1"), command("c3")};
  EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {})), "Persist, Restart");
  EXPECT_EQ(s.executed_commands, (std::vector<std::string>{"c3", "c1"}));
}

TEST(RoleHeartbeatReply, UnknownCommandIsStoredAndLoggedButNotRun) {
  const role::CommandNotesForTesting notes;
  kb_test::CapturedLog log;
  RoleState s;
  backend::HeartbeatReply reply;
  // c9 is put in executed_commands although it is not run, so the next reply that lists it does
  // not treat it as new; the known command after it still runs.
  reply.commands = {command("c9", "reboot"), command("c10")};
  EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {})), "Persist, Restart");
  EXPECT_EQ(s.executed_commands, (std::vector<std::string>{"c9", "c10"}));
  EXPECT_EQ(role_lines(log), lines({"warning unknown command ignored command=reboot"}));
}

// Ids run from the first number up to but not including from + count: (20'000, 150) gives id-20000
// to id-20149. The second block in the flood test therefore shares no id with the first, which
// ends at id-14999.
std::vector<backend::Command> numbered_commands(std::size_t from, std::size_t count, const std::string& type) {
  std::vector<backend::Command> out;
  for (std::size_t i = from; i < from + count; ++i) out.push_back(command("id-" + std::to_string(i), type));
  return out;
}

TEST(RoleHeartbeatReply, AFloodOfCommandsIsReadUpToTheLimitAndWarnedOncePerCount) {
  const role::CommandNotesForTesting notes;
  kb_test::CapturedLog log;
  RoleState s;
  backend::HeartbeatReply reply;
  // With a limit of 100 the ids id-0 to id-99 are read and 14900 are passed over. Those are not
  // stored either, so one of them would count as new if a later reply listed it among the first
  // 100.
  reply.commands = numbered_commands(0, 15'000, "restart");
  const auto actions = s.on_heartbeat_reply(reply, {}, {});
  // Persist, then one Restart per command read.
  EXPECT_EQ(actions.size(), 1 + role::kMaxCommandsPerReply);
  ASSERT_EQ(s.executed_commands.size(), role::kMaxCommandsPerReply);
  EXPECT_EQ(s.executed_commands.front(), "id-0");
  EXPECT_EQ(s.executed_commands.back(), "id-99");
  const std::string warned =
      "warning a heartbeat reply listed too many commands: the rest ignored read=100 ignored=14900";
  EXPECT_EQ(role_lines(log), lines({warned}));

  // The same reply again runs nothing and says nothing more.
  EXPECT_TRUE(s.on_heartbeat_reply(reply, {}, {}).empty());
  EXPECT_EQ(role_lines(log), lines({warned}));

  // Fresh ids in front: the ids read are the new ones, and the old ones,
  // no longer among those read, are forgotten, so the list stays bounded.
  auto fresh = numbered_commands(20'000, 150, "restart");
  fresh.insert(fresh.end(), reply.commands.begin(), reply.commands.end());
  reply.commands = std::move(fresh);
  // The reply now holds 150 + 15000 = 15150 commands. The first 100 are id-20000 to id-20099, all
  // new, and 15050 are ignored; that count differs from 14900, so a second warning is due.
  EXPECT_EQ(s.on_heartbeat_reply(reply, {}, {}).size(), 1 + role::kMaxCommandsPerReply);
  ASSERT_EQ(s.executed_commands.size(), role::kMaxCommandsPerReply);
  EXPECT_EQ(s.executed_commands.front(), "id-20000");
  EXPECT_EQ(role_lines(log).size(), 2u);
  EXPECT_EQ(role_lines(log).back(),
            "warning a heartbeat reply listed too many commands: the rest ignored read=100 ignored=15050");
}

TEST(RoleHeartbeatReply, AnUnknownTypeIsWarnedOnceCutAndTheNamedTypesAreBounded) {
  const role::CommandNotesForTesting notes;
  kb_test::CapturedLog log;
  RoleState s;
  // 5006 characters, far more than the 200 allowed for the whole log line. The three commands
  // using it have different ids, which shows that the warning is tied to the type and not to the
  // id, and that this is remembered from one reply to the next.
  const std::string long_type = "reboot" + std::string(5'000, 'x');
  backend::HeartbeatReply reply;
  reply.commands = {command("a1", long_type), command("a2", long_type)};
  (void)s.on_heartbeat_reply(reply, {}, {});
  reply.commands = {command("a3", long_type)};
  (void)s.on_heartbeat_reply(reply, {}, {});
  ASSERT_EQ(role_lines(log).size(), 1u);
  EXPECT_TRUE(role_lines(log)[0].starts_with("warning unknown command ignored command=\"rebootxxx")) << role_lines(log)[0];
  EXPECT_LT(role_lines(log)[0].size(), 200u);

  // A backend inventing a type per command is named up to a bound, then told once.
  for (std::size_t round = 0; round < 10; ++round) {
    // Ten new types a reply give 100 over the loop and stay well below the number of commands read
    // from one reply, whose own warning would spoil the count.
    reply.commands.clear();
    for (std::size_t i = 0; i < 10; ++i) {
      const std::string n = std::to_string(round * 10 + i);
      reply.commands.push_back(command("b" + n, "type-" + n));
    }
    (void)s.on_heartbeat_reply(reply, {}, {});
  }
  const auto logged = role_lines(log);
  // The long type was named first, so 31 of the 100 new types follow and make 32 named; the
  // closing line is the 33rd. The other types add nothing.
  EXPECT_EQ(logged.size(), 33u);
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "warning unknown command ignored; further unknown types are not logged named=32"),
            1);
}

TEST(RoleIdentifiers, LongOrControlledIdsRefuseTheReply) {
  struct Case {
    const char* name;
    std::string command_id;
    std::string transition_id;
    std::optional<std::string_view> refused;
  };
  const std::string longest(role::kMaxIdentifierChars, 'i');
  // Counted in characters: 256 two-byte letters are still an identifier.
  std::string wide;
  // Each letter is two bytes, so 256 of them make 512 bytes; a limit counted in bytes would refuse
  // this id.
  for (std::size_t i = 0; i < role::kMaxIdentifierChars; ++i) wide += "\xc3\xa9";
  // The refused characters come from three ranges: newline and escape from the low controls, DEL
  // at 0x7f, and U+0085, which in UTF-8 is the pair c2 85 and would slip past a check for single
  // bytes below 0x20.
  const Case cases[] = {
      {"at the limit", longest, longest, std::nullopt},
      {"wide letters at the limit", wide, "t1", std::nullopt},
      {"command id one over", longest + "i", "t1", "commands.id"},
      {"command id with a newline", "c1\nforged", "t1", "commands.id"},
      {"command id with a C1 control", "c1\xc2\x85", "t1", "commands.id"},
      {"command id with DEL", "c1\x7f", "t1", "commands.id"},
      {"transition id one over", "c1", longest + "i", "transition.id"},
      {"transition id with an escape", "c1", "t1\x1b[2J", "transition.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend::HeartbeatReply reply;
    // A good id comes first, so a check that stopped at the first command would miss the bad one
    // behind it.
    reply.commands = {command("ok"), command(c.command_id)};
    reply.transition = transition(c.transition_id, TransitionState::Requested, TransitionPart::Release);
    EXPECT_EQ(role::refused_identifier(reply), c.refused);
  }
}

TEST(RoleIdentifiers, ASavedStateIsBroughtWithinWhatAReplyCouldLeave) {
  RoleState s;
  // These 300 ids and the overlong one put in at index 5 make 301. The overlong one is dropped for
  // its length and the 200 oldest for the count, hence 201 dropped and c200 to c299 left.
  for (std::size_t i = 0; i < 300; ++i) s.executed_commands.push_back("c" + std::to_string(i));
  s.executed_commands.insert(s.executed_commands.begin() + 5, std::string(300, 'x'));
  s.transition = transition("t\n1", TransitionState::Requested, TransitionPart::Release);
  // The acknowledgement has the same id as the refused handover and has to go with it, since it
  // would answer a handover that is no longer stored.
  s.transition_ack = backend::TransitionAck{"t\n1", backend::AckState::Released};
  EXPECT_EQ(role::trim_saved(s), (role::SavedTrim{201, true}));
  ASSERT_EQ(s.executed_commands.size(), role::kMaxCommandsPerReply);
  // The newest are kept: the oldest are the first a reply stops listing.
  EXPECT_EQ(s.executed_commands.front(), "c200");
  EXPECT_EQ(s.executed_commands.back(), "c299");
  EXPECT_FALSE(s.transition);
  EXPECT_FALSE(s.transition_ack);

  // Within the bounds, nothing changes.
  RoleState fine;
  fine.executed_commands = {"c1", "c2"};
  fine.transition = transition("t1", TransitionState::Requested, TransitionPart::Release);
  const RoleState kept = fine;
  EXPECT_EQ(role::trim_saved(fine), role::SavedTrim{});
  EXPECT_EQ(fine, kept);
}

TEST(RoleHeartbeatReply, KeepsOnlyLiveHandovers) {
  struct Case {
    std::string_view what;
    std::optional<backend::Transition> stored;
    std::optional<backend::TransitionAck> ack;
    std::optional<backend::Transition> replied;
    std::string_view actions;
    std::optional<backend::Transition> stored_after;
    bool ack_kept;
  };
  const auto requested = transition("t", TransitionState::Requested, TransitionPart::Release);
  const auto released = transition("t", TransitionState::Released, TransitionPart::Release);
  const backend::TransitionAck ack{"t", backend::AckState::Released};
  // Requested and Released handovers stay stored; the finished states, Unknown and a reply without
  // a handover clear them. The acknowledgement outlives a move from Requested to Released under
  // the same id, but goes when the id changes or the part becomes Other, even though in that last
  // case the handover itself stays. Persist is asked for only where something stored has changed.
  const Case cases[] = {
      {"new handover", std::nullopt, std::nullopt, requested, "Persist", requested, false},
      {"same handover", requested, ack, requested, "", requested, true},
      {"state moves on", requested, ack, released, "Persist", released, true},
      {"part changes", requested, std::nullopt, transition("t", TransitionState::Requested, TransitionPart::Take),
       "Persist", transition("t", TransitionState::Requested, TransitionPart::Take), false},
      {"completed", released, ack, transition("t", TransitionState::Completed, TransitionPart::Release), "Persist",
       std::nullopt, false},
      {"failed", released, ack, transition("t", TransitionState::Failed, TransitionPart::Release), "Persist",
       std::nullopt, false},
      {"cancelled", released, std::nullopt, transition("t", TransitionState::Cancelled, std::nullopt), "Persist",
       std::nullopt, false},
      {"unknown state", requested, std::nullopt, transition("t", TransitionState::Unknown, TransitionPart::Take),
       "Persist", std::nullopt, false},
      {"no longer listed", requested, ack, std::nullopt, "Persist", std::nullopt, false},
      {"another handover", requested, ack, transition("u", TransitionState::Requested, TransitionPart::Release),
       "Persist", transition("u", TransitionState::Requested, TransitionPart::Release), false},
      {"part now other", requested, ack, transition("t", TransitionState::Requested, TransitionPart::Other), "Persist",
       transition("t", TransitionState::Requested, TransitionPart::Other), false},
      {"nothing either side", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    RoleState s;
    s.transition = c.stored;
    s.transition_ack = c.ack;
    backend::HeartbeatReply reply;
    reply.transition = c.replied;
    EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {})), c.actions) << c.what;
    EXPECT_EQ(s.transition, c.stored_after) << c.what;
    EXPECT_EQ(s.transition_ack.has_value(), c.ack_kept) << c.what;
  }
}

TEST(RoleHeartbeatReply, LocalStopCountsAsReportedOnceAnsweredWithoutAnOnAirRevision) {
  struct Case {
    std::string_view what;
    role::HeartbeatSent sent;
    std::optional<backend::Desired> wanted;
    std::uint64_t rev;
    bool reported;
    std::string_view actions;
  };
  // The sent field is what the heartbeat carried, not the state now: a reply can only confirm a
  // stop that was in it. An on-air revision above the sent applied_rev may have crossed with the
  // stop, so 4 against 3 leaves it unreported, while 3 against 3 is old news. A go-on-air still in
  // flight holds the mark back as well.
  const Case cases[] = {
      {"no desired state", {.applied_rev = 3, .local_stop = true}, std::nullopt, 9, true, "Persist"},
      {"standby revision", {.applied_rev = 3, .local_stop = true}, desired(Role::Standby), 3, true, "Persist"},
      {"old on-air revision", {.applied_rev = 3, .local_stop = true}, desired(Role::OnAir), 3, true, "Persist"},
      {"new on-air revision", {.applied_rev = 3, .local_stop = true}, desired(Role::OnAir), 4, false,
       "Persist, SetGain(0.0), SetInput(default), Persist"},
      {"stop not in the heartbeat", {.applied_rev = 3, .local_stop = false}, std::nullopt, 0, false, ""},
      {"go-on-air in flight", {.applied_rev = 3, .local_stop = true, .go_on_air_pending = true}, std::nullopt, 0, false,
       ""},
  };
  for (const auto& c : cases) {
    kb_test::CapturedLog log;
    RoleState s;
    s.local_stop = true;
    s.applied_rev = 3;
    backend::HeartbeatReply reply;
    reply.desired_rev = c.rev;
    reply.desired = c.wanted;
    // In the row with revision 4 the stop must not be marked as reported before the desired state
    // is applied: a reported stop would let the same reply put the device on air.
    EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, c.sent, {.ready_to_send = true})), c.actions) << c.what;
    EXPECT_EQ(s.local_stop_reported, c.reported) << c.what;
    // Being reported does not end a stop. That is left to an on-air revision that is followed, an
    // accepted go-on-air reply or a reset.
    EXPECT_TRUE(s.local_stop) << c.what;
  }
}

TEST(RoleHeartbeatReply, DesiredStateFollowsTheCommands) {
  RoleState s = on_air();
  backend::HeartbeatReply reply;
  reply.commands = {command("c1")};
  reply.transition = transition("t", TransitionState::Requested, TransitionPart::Release);
  reply.desired_rev = 1;
  reply.desired = desired(Role::Standby);
  // Three parts in a row: Persist and Restart for the command, Persist for the handover, then the
  // desired state. The handover has to be stored before the desired state is applied, because the
  // stop then counts as a release and adds HeartbeatNow.
  EXPECT_EQ(role::to_string(s.on_heartbeat_reply(reply, {}, {.sending = true})),
            "Persist, Restart, Persist, SetGain(0.0), SetInput(default), Persist, StopSinks, HeartbeatNow, Persist");
}

// ---- refresh_ack ------------------------------------------------------------------

TEST(RoleRefreshAck, DecisionTable) {
  using backend::AckState;
  struct Case {
    std::string_view what;
    Role role;
    std::optional<backend::Transition> stored;
    std::optional<backend::TransitionAck> ack;
    Facts facts;
    bool changed;
    std::optional<backend::TransitionAck> ack_after;
  };
  const auto req_release = transition("t", TransitionState::Requested, TransitionPart::Release);
  const auto rel_release = transition("t", TransitionState::Released, TransitionPart::Release);
  const auto rel_take = transition("t", TransitionState::Released, TransitionPart::Take);
  const backend::TransitionAck released{"t", AckState::Released};
  const backend::TransitionAck connected{"t", AckState::Connected};
  // Released needs Standby, outputs stopped and the role saved, so that a restart would not load
  // the device back on air. Connected is given here for a Released handover with the role OnAir,
  // at least one connected output and no maintenance. Once given, it outlasts a drop to no
  // connected outputs, while a release is withdrawn when the role becomes unsaved. Both go when
  // the handover is gone, has another id or has part Other.
  const Case cases[] = {
      {"released once stopped and saved", Role::Standby, req_release, std::nullopt, {}, true, released},
      {"released again", Role::Standby, req_release, released, {}, false, released},
      {"not while sending", Role::Standby, req_release, std::nullopt, {.sending = true}, false, std::nullopt},
      {"not while the role is unsaved", Role::Standby, req_release, std::nullopt, {.role_unsaved = true}, false,
       std::nullopt},
      {"not while on air", Role::OnAir, req_release, std::nullopt, {}, false, std::nullopt},
      {"release kept while the handover moves on", Role::Standby, rel_release, released, {}, false, released},
      {"release withdrawn when unsaved", Role::Standby, rel_release, released, {.role_unsaved = true}, true,
       std::nullopt},
      {"connected once an output is", Role::OnAir, rel_take, std::nullopt, {.connected_outputs = 0, .sending = true},
       false, std::nullopt},
      {"connected", Role::OnAir, rel_take, std::nullopt, {.connected_outputs = 1, .sending = true}, true, connected},
      {"connected replaces a release", Role::OnAir, rel_release, released, {.connected_outputs = 2, .sending = true},
       true, connected},
      {"connected not under maintenance", Role::OnAir, rel_take, std::nullopt,
       {.connected_outputs = 1, .sending = true, .maintenance = true}, false, std::nullopt},
      {"connected kept while outputs reconnect", Role::OnAir, rel_take, connected, {.sending = true}, false, connected},
      {"cleared with the handover", Role::OnAir, std::nullopt, connected, {}, true, std::nullopt},
      {"cleared for another handover", Role::OnAir, transition("u", TransitionState::Released, TransitionPart::Take),
       connected, {}, true, std::nullopt},
      {"cleared when the part is other", Role::Standby,
       transition("t", TransitionState::Released, TransitionPart::Other), released, {}, true, std::nullopt},
      {"nothing to do", Role::Standby, std::nullopt, std::nullopt, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    RoleState s;
    s.role = c.role;
    s.transition = c.stored;
    s.transition_ack = c.ack;
    // The return value says whether the acknowledgement changed, not whether there is one: a
    // release already given returns false with the release still in place.
    EXPECT_EQ(s.refresh_ack(c.facts), c.changed) << c.what;
    EXPECT_EQ(s.transition_ack, c.ack_after) << c.what;
  }
}

// ---- reset and the handover predicate ---------------------------------------------

TEST(RoleReset, ForgetsTheOldIdentityAndMovesTheEpoch) {
  RoleState s = on_air();
  // The fields are moved off their defaults before the reset. A field added to RoleState needs a
  // value here too, or a reset that forgets it would still pass the comparison below.
  s.local_stop = s.local_stop_reported = true;
  s.desired = desired(Role::OnAir);
  s.desired_rev = s.applied_rev = 9;
  s.executed_commands = {"c"};
  s.transition = transition("t", TransitionState::Requested, TransitionPart::Take);
  s.transition_ack = backend::TransitionAck{"t", backend::AckState::Connected};
  s.epoch = 41;
  s.reset_for_new_device();
  RoleState expected;
  // The epoch is the one thing not returned to its default: it goes up from 41 to 42, since going
  // back to 0 could later match an old reply.
  expected.epoch = 42;
  EXPECT_EQ(s, expected);
  // A go-on-air reply prepared for the old identity is stale now.
  EXPECT_EQ(role::to_string(s.on_go_on_air_ok(41, true, {.ready_to_send = true})), "");
}

TEST(RoleHandover, InProgressOnlyForALiveHandoverThatNamesAPart) {
  struct Case {
    std::optional<backend::Transition> t;
    bool in_progress;
  };
  // The state has to be Requested or Released and the part Release or Take. A handover can
  // therefore be stored and still not count, as in the rows with part Other or none.
  const Case cases[] = {
      {std::nullopt, false},
      {transition("t", TransitionState::Requested, TransitionPart::Release), true},
      {transition("t", TransitionState::Released, TransitionPart::Take), true},
      {transition("t", TransitionState::Requested, TransitionPart::Other), false},
      {transition("t", TransitionState::Requested, std::nullopt), false},
      {transition("t", TransitionState::Completed, TransitionPart::Take), false},
      {transition("t", TransitionState::Unknown, TransitionPart::Release), false},
  };
  for (const auto& c : cases) {
    RoleState s;
    s.transition = c.t;
    EXPECT_EQ(s.handover_in_progress(), c.in_progress) << (c.t ? c.t->id : "none");
  }
}

// ---- a whole handover between two devices -----------------------------------------

namespace {

// One device as the core drives it: its role state and the facts the core
// would gather, updated after each step as running the actions would.
struct Device {
  std::string name;
  RoleState state;
  Facts facts{.ready_to_send = true};
  std::vector<std::string> stops;  // every step that yielded StopSinks

  // Runs the actions as the core would: outputs start connected at once, a
  // save stores the role.
  std::string run(std::string_view step, const std::vector<role::Action>& actions) {
    // Applied in list order and after the decision is made, so the next step sees what this one
    // caused. Actions not run through here would leave sending wrong for the steps that follow.
    for (const auto& a : actions) {
      if (std::holds_alternative<role::Action::StopSinks>(a.kind)) {
        facts.sending = false;
        facts.connected_outputs = 0;
        stops.emplace_back(step);
      } else if (std::holds_alternative<role::Action::StartSinks>(a.kind)) {
        // Only sending changes; connected_outputs stays at 0 until the test raises it, which
        // leaves room for the step where B is on air but may not yet acknowledge Connected.
        facts.sending = true;
      } else if (std::holds_alternative<role::Action::Persist>(a.kind)) {
        facts.role_unsaved = false;
      }
    }
    return role::to_string(actions);
  }
  std::string heartbeat(std::string_view step, const backend::HeartbeatReply& reply) {
    // Taken from the state before the reply is handled, as a heartbeat would have gone out
    // earlier; the reply then judges a local stop by what was sent.
    const role::HeartbeatSent sent{state.applied_rev, state.local_stop, false};
    return run(step, state.on_heartbeat_reply(reply, sent, facts));
  }
};

backend::HeartbeatReply reply_of(std::optional<backend::Transition> t, std::uint64_t rev = 0,
                                 std::optional<backend::Desired> d = std::nullopt) {
  backend::HeartbeatReply r;
  r.transition = std::move(t);
  r.desired_rev = rev;
  r.desired = std::move(d);
  return r;
}

}  // namespace

TEST(RoleHandover, OneDeviceReleasesAndTheOtherTakes) {
  Device a{"a", on_air(), {.ready_to_send = true}, {}};
  a.state.applied_rev = a.state.desired_rev = 1;
  a.state.desired = desired(Role::OnAir);
  a.facts.sending = true;
  a.facts.connected_outputs = 1;
  Device b{"b", RoleState{}, {.ready_to_send = true}, {}};

  // B asks for the air; the backend opens a handover instead of granting it.
  b.state.epoch += 1;  // the core's local action
  // dev-a still owns the air and the transition to dev-b is only Requested, so grants("dev-b") is
  // false. The reply is accepted because it carries B's current epoch, but it leaves B in Standby,
  // like the "not granted" row above.
  const backend::Ownership ownership{"dev-a", backend::OwnershipTransition{TransitionState::Requested, "dev-a", "dev-b"}};
  EXPECT_EQ(b.run("b go-on-air", b.state.on_go_on_air_ok(b.state.epoch, ownership.grants("dev-b"), b.facts)),
            "Persist, HeartbeatNow");
  EXPECT_EQ(b.state.role, Role::Standby);

  // A is told to release: it stops, asks for a quick heartbeat, and only once
  // the standby role is saved does it acknowledge.
  const auto a_requested = transition("t1", TransitionState::Requested, TransitionPart::Release);
  a.facts.role_unsaved = true;  // the role changes before the core saves it
  // Called directly instead of through heartbeat(), so the state can be checked between the
  // decision and the running of its actions. At that point the role is Standby already, but
  // sending and role_unsaved are both still true, and each alone holds the acknowledgement back.
  const auto a_actions = a.state.on_heartbeat_reply(reply_of(a_requested, 2, desired(Role::Standby)),
                                                    {1, false, false}, a.facts);
  EXPECT_FALSE(a.state.refresh_ack(a.facts)) << "no release before the save";
  EXPECT_EQ(a.run("a release", a_actions),
            "Persist, Persist, SetGain(0.0), SetInput(default), Persist, StopSinks, HeartbeatNow, Persist");
  EXPECT_EQ(a.state.role, Role::Standby);
  EXPECT_TRUE(a.state.refresh_ack(a.facts));
  EXPECT_EQ(a.state.transition_ack, (backend::TransitionAck{"t1", backend::AckState::Released}));

  // B hears of the handover while it is still requested: nothing to start.
  const auto b_requested = transition("t1", TransitionState::Requested, TransitionPart::Take);
  EXPECT_EQ(b.heartbeat("b requested", reply_of(b_requested)), "Persist");
  EXPECT_FALSE(b.state.refresh_ack(b.facts));
  EXPECT_FALSE(b.facts.sending);

  // The backend has the release: the handover is released on both sides.
  EXPECT_EQ(a.heartbeat("a released", reply_of(transition("t1", TransitionState::Released, TransitionPart::Release), 2,
                                               desired(Role::Standby))),
            "Persist");
  EXPECT_FALSE(a.state.refresh_ack(a.facts)) << "the release stands";
  // One reply brings both the Released handover and on-air revision 1, which is above B's applied
  // 0. The handover is stored first, the leading Persist, and so the start carries take=true;
  // applied the other way round it would be an ordinary start.
  EXPECT_EQ(b.heartbeat("b take", reply_of(transition("t1", TransitionState::Released, TransitionPart::Take), 1,
                                           desired(Role::OnAir))),
            "Persist, Persist, SetGain(0.0), SetInput(default), Persist, StartSinks(take=true), Persist");
  EXPECT_EQ(b.state.role, Role::OnAir);
  EXPECT_FALSE(b.state.refresh_ack(b.facts)) << "not connected yet";
  b.facts.connected_outputs = 1;
  EXPECT_TRUE(b.state.refresh_ack(b.facts));
  EXPECT_EQ(b.state.transition_ack, (backend::TransitionAck{"t1", backend::AckState::Connected}));

  // Completed: both forget the handover and their acknowledgements.
  const auto done = [](TransitionPart p) { return transition("t1", TransitionState::Completed, p); };
  EXPECT_EQ(a.heartbeat("a done", reply_of(done(TransitionPart::Release), 2, desired(Role::Standby))), "Persist");
  EXPECT_EQ(b.heartbeat("b done", reply_of(done(TransitionPart::Take), 1, desired(Role::OnAir))), "Persist");
  EXPECT_FALSE(a.state.transition || a.state.transition_ack || b.state.transition || b.state.transition_ack);

  // Quiet rounds change nothing and emit nothing.
  for (int round = 0; round < 3; ++round) {
    // These replies repeat the last desired state. With its revision already applied and no
    // handover stored there is nothing to save, so a steady device does not write its state at
    // each heartbeat.
    EXPECT_EQ(a.heartbeat("a quiet", reply_of(std::nullopt, 2, desired(Role::Standby))), "");
    EXPECT_EQ(b.heartbeat("b quiet", reply_of(std::nullopt, 1, desired(Role::OnAir))), "");
    EXPECT_EQ(a.run("a reconcile", a.state.reconcile(a.facts)), "");
    EXPECT_EQ(b.run("b reconcile", b.state.reconcile(b.facts)), "");
    EXPECT_FALSE(a.state.refresh_ack(a.facts));
    EXPECT_FALSE(b.state.refresh_ack(b.facts));
  }
  EXPECT_EQ(a.state.role, Role::Standby);
  EXPECT_EQ(b.state.role, Role::OnAir);
  EXPECT_EQ(a.stops, std::vector<std::string>{"a release"});
  EXPECT_TRUE(b.stops.empty());

  // A local stop on B is the other way outputs stop.
  b.state.local_stop = true;
  EXPECT_EQ(b.run("b local stop", b.state.reconcile(b.facts)), "Persist, StopSinks");
  EXPECT_EQ(b.stops, std::vector<std::string>{"b local stop"});
}

// ---- the same decisions after a restart -------------------------------------------

TEST(RoleState, DecidesTheSameAfterASaveAndALoad) {
  RoleState s;
  // -3.2 has no exact binary form, so the equality below also fails if saving and loading lose
  // precision.
  s.desired = desired(Role::Standby, -3.2f, "mic");
  s.desired_rev = s.applied_rev = 4;
  s.local_stop = true;
  s.executed_commands = {"c1", "c2"};
  s.transition = transition("t1", TransitionState::Requested, TransitionPart::Release);
  s.transition_ack = backend::TransitionAck{"t1", backend::AckState::Released};
  s.epoch = 6;

  persist::PersistedState file;
  file.role_state = s;
  auto bytes = file.to_bytes();
  ASSERT_TRUE(bytes);
  auto loaded = persist::PersistedState::from_bytes(*bytes);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  RoleState back = loaded->role_state;
  // The epoch is not restored and starts again at 0. Copying it over lets the rest be compared as
  // a whole and lets the last step, which answers epoch 6, be accepted by both states.
  EXPECT_EQ(back.epoch, 0u);
  back.epoch = s.epoch;
  EXPECT_EQ(back, s);

  // The same replies and facts give the same actions and the same states.
  const std::vector<std::function<std::string(RoleState&)>> steps = {
      [](RoleState& r) { return role::to_string(r.reconcile({.sending = true})); },
      [](RoleState& r) { return std::string(r.refresh_ack({}) ? "changed" : "same"); },
      [](RoleState& r) {
        // c2 is known and c3 is new, so a lost command list would show as an extra Restart.
        // Revision 5 is above the 4 that was sent, so the stop stays unreported and the on-air
        // wish is ignored on both sides.
        backend::HeartbeatReply reply;
        reply.commands = {command("c2"), command("c3")};
        reply.transition = transition("t1", TransitionState::Released, TransitionPart::Release);
        reply.desired_rev = 5;
        reply.desired = desired(Role::OnAir, 1.5f);
        return role::to_string(r.on_heartbeat_reply(reply, {4, true, false}, {.ready_to_send = true}));
      },
      [](RoleState& r) { return role::to_string(r.on_go_on_air_ok(6, true, {.ready_to_send = true})); },
  };
  RoleState original = s;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The steps build on each other, so both copies go through them side by side; comparing the
    // states after each one names the first step where they part.
    EXPECT_EQ(steps[i](back), steps[i](original)) << "step " << i;
    EXPECT_EQ(back, original) << "step " << i;
  }
}
