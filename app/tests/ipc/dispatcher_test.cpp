// The command dispatcher over the seventeen commands that reach the core:
// exact names, argument reading before anything else, the three phases of
// the core (starting, failed, running) and where each command runs.

#include "ipc_harness.hpp"

#include "app/errors.hpp"
#include "ipc/command.hpp"

#include "json/codec.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ipc_test {
namespace {

using app::ipc::Runs;

// Tests compare this text whole, so the key order and the absence of blanks between the keys both
// count; the ErrorTexts tests tie it to what shell_error_json builds.
constexpr const char* kStarting = R"({"code":"core_unavailable","detail":"the audio core is still starting"})";

// Log lines of the application's own targets.
std::vector<kb_test::LogLine> app_lines(const kb_test::CapturedLog& log) {
  // Asking rfind to search at position 0 makes it a prefix test: a target that merely contains the
  // name further on is left out, while longer targets that begin with it are kept.
  std::vector<kb_test::LogLine> out;
  for (auto& l : log.lines()) {
    if (l.target.rfind("kestrun_broadcaster_app", 0) == 0) out.push_back(l);
  }
  return out;
}

// One well-formed call of a command with what it should cause. The same rows drive the starting,
// failed and running tests, so a changed row changes what all three expect.
struct Row {
  const char* name;
  const char* args;  // well-formed, with blanks the command trims
  Runs runs;
  const char* op;                 // what the core is asked
  // Compared whole and in order with the recorded call. Numbers and booleans appear as text, and
  // the list is empty where the core gets no arguments.
  std::vector<std::string> seen;  // with these arguments, as the fake records them
  // Searched for as a substring, so a long reply such as a snapshot needs only one telling piece
  // here.
  const char* reply;              // a part of the reply
};

// Fields other than the host keep their defaults. The text of such a profile is therefore what the
// core should receive when the arguments hold only {"host":"h"}.
kb::api::ServerProfile profile_on(const char* host) {
  kb::api::ServerProfile p;
  p.host = host;
  return p;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"get_snapshot", "{}", Runs::main, "snapshot", {}, R"("gainDb":-4.5)"},
      {"login", R"({"username":"  alice\t","password":" pw ","radio":" r1 "})", Runs::task, "login",
       {"alice", " pw ", "r1"}, R"({"kind":"loggedIn")"},
      {"logout", "{}", Runs::task, "logout", {}, "null"},
      {"go_on_air", "{}", Runs::task, "go_on_air", {}, "null"},
      {"local_stop", "{}", Runs::main, "local_stop", {}, "null"},
      {"set_gain_db", R"({"gainDb":-3.25})", Runs::task, "set_gain_db", {"-3.25"}, "null"},
      {"set_loudness", R"({"enabled":true,"targetLufs":-16})", Runs::main, "set_loudness", {"true", "-16"}, "null"},
      {"set_input_device", R"({"device":" hw:1 "})", Runs::task, "set_input_device", {"hw:1"}, "null"},
      {"set_channel", R"({"slug":" news "})", Runs::task, "set_channel", {" news "}, "null"},
      {"list_input_devices", R"({"refresh":true})", Runs::task_blocking, "refresh_input_devices", {},
       R"([{"name":"fresh","isDefault":false)"},
      {"set_manual_title", R"({"title":"  Song  "})", Runs::main, "set_manual_title", {"Song"}, "null"},
      {"set_nowplaying_file", R"({"path":" /tmp/np.txt "})", Runs::main, "set_nowplaying_file", {"/tmp/np.txt"},
       "null"},
      {"set_mode", R"({"mode":"standalone"})", Runs::main, "set_mode", {"standalone"}, "null"},
      {"list_profiles", "{}", Runs::main, "list_profiles", {}, R"([{"id":"listed")"},
      {"save_profile", R"({"profile":{"host":"h"},"password":"pw"})", Runs::task_blocking, "save_profile",
       {kb::json::to_text(profile_on("h")), "pw"}, R"("host":"h")"},
      {"delete_profile", R"({"id":"p1"})", Runs::task_blocking, "delete_profile", {"p1"}, "null"},
      {"test_connection", R"({"profile":{"host":"h"}})", Runs::task, "test_connection",
       {kb::json::to_text(profile_on("h")), "<none>"}, R"({"ok":true,)"},
  };
  return table;
}

// Each test begins with no core stored, which is the starting phase; core_running moves it to the
// running one. Members are destroyed in reverse order, so the harness and its threads go before
// the fake core and the log capture they may still use.
class DispatcherTest : public ::testing::Test {
protected:
  DispatcherTest() {
    kb::api::Snapshot snap;
    // A quarter or a half has an exact binary form, so -4.5 comes back in the reply with no stray
    // digits.
    snap.gain_db = -4.5f;
    fake_.set_snapshot(snap);
    kb::api::InputDeviceInfo fresh;
    fresh.name = "fresh";
    // Only the second list has a device, and the row that asks for a refresh expects to find it in
    // the reply.
    fake_.set_devices({}, {fresh});
    auto listed = profile_on("x");
    listed.id = "listed";
    fake_.set_profiles({listed});
  }

  // The shell gets a clone while the fixture keeps fake_, so the test can read the calls made
  // through the stored handle. The two together are the handles counted at the end of the running
  // test.
  void core_running() { ASSERT_TRUE(h_.shell().core.store(fake_.clone())); }

  kb_test::CapturedLog log_;
  kb_test::FakeBroadcaster fake_;
  Harness h_;
};

TEST(CommandTable, HoldsTheSeventeenCoreCommandsWithTheirPlaces) {
  // The count guards the other tests: they loop over the rows, so a row lost from the table would
  // otherwise just go unchecked.
  ASSERT_EQ(rows().size(), 17u);
  for (const auto& row : rows()) {
    const auto* c = app::ipc::find_command(row.name);
    ASSERT_NE(c, nullptr) << row.name;
    EXPECT_EQ(c->runs, row.runs) << row.name;
    // Each of these commands must declare some need, since they are the ones that reach the core.
    EXPECT_NE(c->needs, app::ipc::Needs::nothing) << row.name;
  }
}

// Near misses of a real name: other case, camel case, a blank or newline at either end, a mere
// prefix and the empty string. None may be handled, even with a running core, and the refusal
// repeats the name unchanged, as in "Command get_snap not found".
TEST_F(DispatcherTest, NamesMatchExactly) {
  core_running();
  for (const char* name : {"Get_snapshot", "GET_SNAPSHOT", "get_snapshot ", " get_snapshot", "getSnapshot",
                           "goOnAir", "get_snapshot\n", "get_snap", ""}) {
    auto p = h_.start(name);
    EXPECT_FALSE(p.handled) << name;
    EXPECT_EQ(p.wait().answer, (app::ipc::Answer{false, "Command " + std::string(name) + " not found"})) << name;
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DispatcherTest, WhileTheCoreStartsEveryCommandIsUnavailableWithoutALogLine) {
  for (const auto& row : rows()) {
    // The log grows across the rows, so the count is taken afresh for each one. The line that
    // set_nowplaying_file adds then doesn't count against the rows after it.
    const std::size_t before = app_lines(log_).size();
    auto p = h_.start(row.name, row.args);
    ASSERT_TRUE(p.handled) << row.name;
    // Where a command runs shows even without a core: a main-thread command has answered by the
    // time the dispatcher returns, while the others must not have.
    EXPECT_EQ(p.answered_inside, row.runs == Runs::main) << row.name;
    const Got got = p.wait();
    EXPECT_EQ(got.answer, (app::ipc::Answer{false, kStarting})) << row.name;
    // The answer is delivered on the main thread, whichever thread the command itself ran on.
    EXPECT_EQ(got.thread, h_.main_id()) << row.name;
    const auto lines = app_lines(log_);
    if (std::string_view(row.name) == "set_nowplaying_file") {
      // Its line comes before it asks for the core.
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().message, "now-playing file /tmp/np.txt");
    } else {
      EXPECT_EQ(lines.size(), before) << row.name << ": " << lines.back().message;
    }
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DispatcherTest, AfterAFailedStartEveryCallGetsTheStoredTextByteForByte) {
  // One text comes from an error of the core and one from the shell's own error helper, as both
  // forms can be stored in place of a core.
  const std::string stored[] = {
      app::core_error_json(kb::api::CoreError::storage("cannot write \"state.json\": disk full")),
      app::shell_error_json("core_unavailable", "the audio core panicked while starting"),
  };
  for (const auto& text : stored) {
    // Each text gets a harness of its own, so the two failures never share a shell.
    Harness h;
    ASSERT_TRUE(h.shell().core.store(text));
    for (const auto& row : rows()) {
      // The second round shows that handing out the text leaves the stored one intact; moving it
      // out would pass the first round and fail here.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(h.invoke(row.name, row.args).answer, (app::ipc::Answer{false, text})) << row.name;
      }
    }
  }
  // Spelled out by hand, because the loop above only compares the text with itself and would not
  // notice wrong escaping.
  EXPECT_EQ(stored[0], R"({"code":"storage","detail":"cannot write \"state.json\": disk full"})");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DispatcherTest, RunningTheCoreGetsTheNormalisedArgumentsOnTheTablesThread) {
  core_running();
  // The worker ids are gathered first, as they are what tells a task on a worker from a blocking
  // job on some other thread.
  const auto workers = h_.worker_ids();
  ASSERT_EQ(workers.size(), 2u);
  for (const auto& row : rows()) {
    // Without this the single-call check below would also count the calls of earlier rows.
    fake_.clear_calls();
    auto p = h_.start(row.name, row.args);
    ASSERT_TRUE(p.handled) << row.name;
    EXPECT_EQ(p.answered_inside, row.runs == Runs::main) << row.name;
    const Got got = p.wait();
    EXPECT_TRUE(got.answer.ok) << row.name << ": " << got.answer.text;
    EXPECT_NE(got.answer.text.find(row.reply), std::string::npos) << row.name << ": " << got.answer.text;
    EXPECT_EQ(got.thread, h_.main_id()) << row.name;

    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 1u) << row.name;
    EXPECT_EQ(calls[0].op, row.op);
    EXPECT_EQ(calls[0].args, row.seen) << row.name;
    switch (row.runs) {
      case Runs::main: EXPECT_EQ(calls[0].thread, h_.main_id()) << row.name; break;
      case Runs::task: EXPECT_EQ(workers.count(calls[0].thread), 1u) << row.name; break;
      // A blocking job must keep off both the main thread and the two workers, so that slow work
      // holds up neither.
      case Runs::task_blocking:
        EXPECT_NE(calls[0].thread, h_.main_id()) << row.name;
        EXPECT_EQ(workers.count(calls[0].thread), 0u) << row.name;
        // A thread of the application's run time all the same: its pool.
        EXPECT_EQ(calls[0].thread_name, "shell-rt") << row.name;
        break;
    }
  }
  // Every command's handle on the core was its own, and is gone with it.
  EXPECT_TRUE(kb_test::eventually([&] { return fake_.handles() == 2; }));
}

// One required argument missing, or of a wrong JSON type: the window shell's
// plain text, before anything else, so also while the core starts.
struct ArgCase {
  const char* name;
  const char* args;
  // The whole answer, not a part of it: the argument at fault comes first, then the command, then
  // the reason.
  const char* text;
};

// Arguments are read in a fixed order and the first bad one is reported: login with {} names
// username, not password. The wording also tells kinds of failure apart. A port of -1 is a number
// outside u16, hence "invalid value" and not "invalid type"; the mode "live" fails on its name,
// while {"kestrun":{}} has a known name and fails on the map it carries.
const ArgCase kArgCases[] = {
    {"set_gain_db", "{}", "invalid args `gainDb` for command `set_gain_db`: command set_gain_db missing required key gainDb"},
    {"set_gain_db", R"({"gainDb":"3"})", "invalid args `gainDb` for command `set_gain_db`: invalid type: string \"3\", expected f32"},
    {"set_gain_db", R"({"gainDb":null})", "invalid args `gainDb` for command `set_gain_db`: invalid type: null, expected f32"},
    {"login", R"({"password":"p"})", "invalid args `username` for command `login`: command login missing required key username"},
    {"login", R"({"username":5,"password":"p"})", "invalid args `username` for command `login`: invalid type: integer `5`, expected a string"},
    {"login", R"({"username":"u"})", "invalid args `password` for command `login`: command login missing required key password"},
    {"login", R"({"username":"u","password":null})", "invalid args `password` for command `login`: invalid type: null, expected a string"},
    {"login", R"({"username":"u","password":"p","radio":7})", "invalid args `radio` for command `login`: invalid type: integer `7`, expected a string"},
    {"login", "{}", "invalid args `username` for command `login`: command login missing required key username"},
    {"set_loudness", R"({"targetLufs":-16})", "invalid args `enabled` for command `set_loudness`: command set_loudness missing required key enabled"},
    {"set_loudness", R"({"enabled":"yes","targetLufs":-16})", "invalid args `enabled` for command `set_loudness`: invalid type: string \"yes\", expected a boolean"},
    {"set_loudness", R"({"enabled":true})", "invalid args `targetLufs` for command `set_loudness`: command set_loudness missing required key targetLufs"},
    {"set_loudness", R"({"enabled":true,"targetLufs":true})", "invalid args `targetLufs` for command `set_loudness`: invalid type: boolean `true`, expected f32"},
    {"set_input_device", R"({"device":5})", "invalid args `device` for command `set_input_device`: invalid type: integer `5`, expected a string"},
    {"set_channel", "{}", "invalid args `slug` for command `set_channel`: command set_channel missing required key slug"},
    {"set_channel", R"({"slug":null})", "invalid args `slug` for command `set_channel`: invalid type: null, expected a string"},
    {"list_input_devices", R"({"refresh":"yes"})", "invalid args `refresh` for command `list_input_devices`: invalid type: string \"yes\", expected a boolean"},
    {"set_manual_title", R"({"title":1.5})", "invalid args `title` for command `set_manual_title`: invalid type: floating point `1.5`, expected a string"},
    {"set_nowplaying_file", R"({"path":[]})", "invalid args `path` for command `set_nowplaying_file`: invalid type: sequence, expected a string"},
    {"set_mode", "{}", "invalid args `mode` for command `set_mode`: command set_mode missing required key mode"},
    {"set_mode", R"({"mode":"live"})", "invalid args `mode` for command `set_mode`: unknown variant `live`, expected `kestrun` or `standalone`"},
    {"set_mode", R"({"mode":{"kestrun":{}}})", "invalid args `mode` for command `set_mode`: invalid type: map, expected unit"},
    {"save_profile", R"({"password":"p"})", "invalid args `profile` for command `save_profile`: command save_profile missing required key profile"},
    {"save_profile", R"({"profile":null})", "invalid args `profile` for command `save_profile`: invalid type: null, expected struct ServerProfile"},
    {"save_profile", R"({"profile":{"port":-1}})", "invalid args `profile` for command `save_profile`: invalid value: integer `-1`, expected u16"},
    {"save_profile", R"({"profile":{},"password":5})", "invalid args `password` for command `save_profile`: invalid type: integer `5`, expected a string"},
    {"delete_profile", "{}", "invalid args `id` for command `delete_profile`: command delete_profile missing required key id"},
    {"delete_profile", R"({"id":false})", "invalid args `id` for command `delete_profile`: invalid type: boolean `false`, expected a string"},
    {"test_connection", "{}", "invalid args `profile` for command `test_connection`: command test_connection missing required key profile"},
    {"test_connection", R"({"profile":"h"})", "invalid args `profile` for command `test_connection`: invalid type: string \"h\", expected struct ServerProfile"},
};

// No core is stored here, so getting these texts instead of kStarting proves that arguments are
// read before the core is asked for. The call still counts as handled, since the name was found.
TEST_F(DispatcherTest, AnArgumentThatCannotBeReadGivesThePlainTextWhileStarting) {
  for (const auto& c : kArgCases) {
    auto p = h_.start(c.name, c.args);
    ASSERT_TRUE(p.handled);
    EXPECT_EQ(p.wait().answer, (app::ipc::Answer{false, c.text})) << c.name << " " << c.args;
  }
  // The streamed part is evaluated only when the check fails, and then there is a first line to
  // index.
  EXPECT_TRUE(app_lines(log_).empty()) << app_lines(log_)[0].message;
}

TEST_F(DispatcherTest, AnArgumentThatCannotBeReadStopsACommandOfARunningCore) {
  core_running();
  for (const auto& c : kArgCases) {
    EXPECT_EQ(h_.invoke(c.name, c.args).answer, (app::ipc::Answer{false, c.text})) << c.name << " " << c.args;
  }
  // Reading stops the command before it touches the core, so not one case may leave a recorded
  // call.
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(app_lines(log_).empty()) << app_lines(log_)[0].message;
}

TEST_F(DispatcherTest, KeysOtherThanTheArgumentsAreIgnored) {
  core_running();
  // The extra key gain_db holds a string, which would be refused if it were read as the gain. The
  // integer 2 is accepted for a float and recorded as "2".
  EXPECT_EQ(h_.invoke("set_gain_db", R"({"gainDb":2,"gain_db":"x","extra":[1]})").answer.text, "null");
  EXPECT_EQ(h_.invoke("go_on_air", R"({"whatever":null})").answer.text, "null");
  ASSERT_EQ(fake_.calls_of("set_gain_db").size(), 1u);
  EXPECT_EQ(fake_.calls_of("set_gain_db")[0].args, std::vector<std::string>{"2"});
}

TEST(ErrorTexts, ShellErrorsAreCompactWithBothKeysAndEscaped) {
  EXPECT_EQ(app::shell_error_json("core_unavailable", "the audio core is still starting"), kStarting);
  // An empty detail keeps its key, unlike a core error without a text, which has no detail key at
  // all.
  EXPECT_EQ(app::shell_error_json("other", ""), R"({"code":"other","detail":""})");
  EXPECT_EQ(app::shell_error_json("other", "say \"hi\"\nnow\\"),
            R"({"code":"other","detail":"say \"hi\"\nnow\\"})");
}

TEST(ErrorTexts, CoreErrorsCarryADetailOnlyWithATextVariant) {
  EXPECT_EQ(app::core_error_json(kb::api::CoreError::on_air()), R"({"code":"on_air"})");
  EXPECT_EQ(app::core_error_json(kb::api::CoreError::invalid_input("unknown profile")),
            R"({"code":"invalid_input","detail":"unknown profile"})");
}

TEST(ErrorTexts, NonEmptyTrimsUnicodeBlanksAndDropsWhatIsLeftEmpty) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Blanks are trimmed at both ends only, so "a b" is unchanged. The escapes are the ideographic
  // space, the no-break space and the em space, which trimming of ASCII blanks alone would leave
  // in place. Absent, empty and all-blank input give the same result: no value.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n\r ", std::nullopt},
      {"\u3000\u00a0", std::nullopt},
      {"  hw:1  ", "hw:1"},
      {"\u2003Mic One\u2003", "Mic One"},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::non_empty(c.in), c.out) << c.in.value_or("<none>");
}

}  // namespace
}  // namespace ipc_test
