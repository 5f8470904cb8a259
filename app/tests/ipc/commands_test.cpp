// The commands' own behaviour against a fake core: how they clean their
// arguments, the lines they log, the errors they pass on, and that a command
// waiting for the core holds up nothing else.

#include "ipc_harness.hpp"

#include "json/codec.hpp"
#include "support/fake_broadcaster.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipc_test {
namespace {

using kb::api::CoreError;
using Lines = std::vector<std::pair<std::string, std::string>>;  // level, message

// The log target that new_lines() reads by default. The stand-alone and loudness commands log
// under targets of their own, which a test has to name.
constexpr const char* kCommands = "kestrun_broadcaster_app::commands";

class CommandsTest : public ::testing::Test {
protected:
  // The slot gets a clone that shares its state with fake_, so a failure or hold set on fake_ in a
  // test acts on the commands run through h_.
  CommandsTest() { EXPECT_TRUE(h_.shell().core.store(fake_.clone())); }

  // The lines of one target written since the last call.
  Lines new_lines(std::string_view target = kCommands) {
    const auto all = log_.lines();
    Lines out;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].target == target) out.emplace_back(all[i].level, all[i].message);
    }
    // Moves past every line, not only the matching ones. With 3 new lines of which 1 matches, all
    // 3 count as seen, so a later call for another target won't return the other 2. Ask for the
    // target you need first.
    seen_ = all.size();
    return out;
  }

  std::vector<std::string> last_args(std::string_view op) {
    const auto calls = fake_.calls_of(op);
    // back() on an empty vector is undefined, so an operation that was never called yields a
    // marker that makes the comparison fail readably.
    if (calls.empty()) return {"<not called>"};
    return calls.back().args;
  }

  kb_test::CapturedLog log_;
  kb_test::FakeBroadcaster fake_;
  Harness h_;
  std::size_t seen_ = 0;
};

TEST_F(CommandsTest, LoginTrimsTheUserNameCleansTheRadioAndLogsTheOutcome) {
  struct Case {
    const char* args;
    std::vector<std::string> seen;  // user name, password, radio
  };
  const Case cases[] = {
      {R"({"username":"  alice  ","password":" p w "})", {"alice", " p w ", "<none>"}},
      {R"({"username":"alice","password":"pw","radio":null})", {"alice", "pw", "<none>"}},
      {R"({"username":"alice","password":"pw","radio":""})", {"alice", "pw", "<none>"}},
      {R"({"username":"alice","password":"pw","radio":" \t "})", {"alice", "pw", "<none>"}},
      {R"({"username":"\u3000alice\n","password":"pw","radio":" r-two "})", {"alice", "pw", "r-two"}},
  };
  for (const auto& c : cases) {
    const Got got = h_.invoke("login", c.args);
    EXPECT_EQ(got.answer.text, R"({"kind":"loggedIn","radio":{"codename":"radio-one","name":"Radio One"},"deviceId":"device-1"})");
    EXPECT_EQ(last_args("login"), c.seen) << c.args;
    EXPECT_EQ(new_lines(), (Lines{{"info", "login ok user=alice radio=radio-one"}})) << c.args;
  }

  // With several radios the login is not finished: the answer lists them for the user to choose
  // from, and the log gives their number instead of a radio name.
  fake_.set_login_outcome(kb::api::LoginOutcome::choose_radio({{"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(h_.invoke("login", R"({"username":" bob ","password":"pw"})").answer.text,
            R"({"kind":"chooseRadio","radios":[{"codename":"a","name":"A"},{"codename":"b","name":"B"}]})");
  EXPECT_EQ(new_lines(), (Lines{{"info", "login user=bob: choose among 2 radios"}}));

  // A blank name reaches the core empty; the core refuses it.
  fake_.fail("login", CoreError::invalid_input("username and password are required"));
  EXPECT_EQ(h_.invoke("login", R"({"username":"   ","password":"pw"})").answer,
            (app::ipc::Answer{false, R"({"code":"invalid_input","detail":"username and password are required"})"}));
  EXPECT_EQ(last_args("login")[0], "");
  // The name is trimmed before it is logged as well, so a blank one leaves nothing between "user="
  // and the colon.
  EXPECT_EQ(new_lines(), (Lines{{"warning", "login failed user=: invalid input: username and password are required"}}));

  fake_.fail("login", CoreError::invalid_credentials());
  EXPECT_EQ(h_.invoke("login", R"({"username":"carol","password":"wrong"})").answer.text,
            R"({"code":"invalid_credentials"})");
  EXPECT_EQ(new_lines(), (Lines{{"warning", "login failed user=carol: invalid username or password"}}));
}

TEST_F(CommandsTest, TheInputDeviceIsTrimmedAndABlankOneIsTheSystemDefault) {
  struct Case {
    const char* args;
    const char* seen;
    const char* logged;
  };
  const Case cases[] = {
      {"{}", "<none>", "set input device <system default>"},
      {R"({"device":null})", "<none>", "set input device <system default>"},
      {R"({"device":""})", "<none>", "set input device <system default>"},
      {R"({"device":" \t\u00a0"})", "<none>", "set input device <system default>"},
      {R"({"device":"  alsa:hw:2  "})", "alsa:hw:2", "set input device alsa:hw:2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h_.invoke("set_input_device", c.args).answer.text, "null");
    EXPECT_EQ(last_args("set_input_device"), std::vector<std::string>{c.seen}) << c.args;
    EXPECT_EQ(new_lines(), (Lines{{"info", c.logged}})) << c.args;
  }
  // A refusal is passed on without a line of the command's own.
  fake_.fail("set_input_device", CoreError::audio("no such device"));
  EXPECT_EQ(h_.invoke("set_input_device", R"({"device":"x"})").answer.text,
            R"({"code":"audio","detail":"no such device"})");
  // The request is logged even though the core refuses it; the error itself is found only in the
  // answer.
  EXPECT_EQ(new_lines(), (Lines{{"info", "set input device x"}}));
}

TEST_F(CommandsTest, AGainOutOfRangeIsLoggedThenRefusedByTheCore) {
  fake_.fail("set_gain_db", CoreError::invalid_input("gain must be between -30 and 20 dB"));
  EXPECT_EQ(h_.invoke("set_gain_db", R"({"gainDb":99})").answer,
            (app::ipc::Answer{false, R"({"code":"invalid_input","detail":"gain must be between -30 and 20 dB"})"}));
  // 99 arrives as given: the command does not clamp, and the range is the core's to enforce.
  EXPECT_EQ(last_args("set_gain_db"), std::vector<std::string>{"99"});
  EXPECT_EQ(new_lines(), (Lines{{"info", "set gain 99.0 dB"}}));

  fake_.succeed("set_gain_db");
  EXPECT_EQ(h_.invoke("set_gain_db", R"({"gainDb":-6.04})").answer.text, "null");
  // The log rounds the gain to one decimal, so -6.04 is written as -6.0, just as 99 was written as
  // 99.0 above.
  EXPECT_EQ(new_lines(), (Lines{{"info", "set gain -6.0 dB"}}));
}

TEST_F(CommandsTest, AChannelSlugGoesAsItCameAndAFailureIsLogged) {
  fake_.fail("set_channel", CoreError::invalid_input("a channel is required"));
  EXPECT_EQ(h_.invoke("set_channel", R"({"slug":""})").answer.text,
            R"({"code":"invalid_input","detail":"a channel is required"})");
  EXPECT_EQ(last_args("set_channel"), std::vector<std::string>{""});
  // An empty slug is neither refused nor turned into none by the command. That is why the first
  // line ends in a space and the second has two spaces before "failed".
  EXPECT_EQ(new_lines(), (Lines{{"info", "set channel "}, {"warning", "set channel  failed: invalid input: a channel is required"}}));

  fake_.succeed("set_channel");
  EXPECT_EQ(h_.invoke("set_channel", R"({"slug":"news"})").answer.text, "null");
  EXPECT_EQ(new_lines(), (Lines{{"info", "set channel news"}}));
}

TEST_F(CommandsTest, OnAirAndStopLogTheirRequests) {
  fake_.fail("go_on_air", CoreError::no_profiles());
  EXPECT_EQ(h_.invoke("go_on_air").answer.text, R"({"code":"no_profiles"})");
  EXPECT_EQ(new_lines(), (Lines{{"info", "go on air requested from the window"},
                                {"warning", "go on air failed: no server is set up to stream to"}}));
  EXPECT_EQ(h_.invoke("local_stop").answer.text, "null");
  // A local stop is logged as a warning even when it succeeds, unlike the info line of going on
  // air.
  EXPECT_EQ(new_lines(), (Lines{{"warning", "local stop requested from the window"}}));
  fake_.fail("logout", CoreError::on_air());
  EXPECT_EQ(h_.invoke("logout").answer.text, R"({"code":"on_air"})");
  // A refused logout leaves just the request line, while a refused go_on_air adds a warning with
  // the reason.
  EXPECT_EQ(new_lines(), (Lines{{"info", "logout requested"}}));
}

TEST_F(CommandsTest, RefreshChoosesANewEnumerationOverTheCachedList) {
  kb::api::InputDeviceInfo cached;
  cached.name = "cached";
  cached.is_default = true;
  kb::api::InputDeviceInfo fresh;
  fresh.name = "fresh";
  fresh.sample_rate = 48000;
  fresh.channels = 2;
  fresh.kind = kb::api::InputDeviceKind::Loopback;
  fake_.set_devices({cached}, {fresh});
  // The sample rate and channels were never set on this device, so they are written as null rather
  // than left out. The two lists differ in every field, so a mix-up shows in the reply.
  const std::string cached_json = R"([{"name":"cached","isDefault":true,"sampleRate":null,"channels":null,"kind":"input"}])";
  const std::string fresh_json = R"([{"name":"fresh","isDefault":false,"sampleRate":48000,"channels":2,"kind":"loopback"}])";
  struct Case {
    const char* args;
    const std::string* reply;
    const char* op;
  };
  const Case cases[] = {
      {"{}", &cached_json, "list_input_devices"},
      {R"({"refresh":null})", &cached_json, "list_input_devices"},
      {R"({"refresh":false})", &cached_json, "list_input_devices"},
      {R"({"refresh":true})", &fresh_json, "refresh_input_devices"},
  };
  for (const auto& c : cases) {
    // Clears the calls of the previous row, so that the single call checked below belongs to this
    // one. A refresh must not read the cached list as well.
    fake_.clear_calls();
    EXPECT_EQ(h_.invoke("list_input_devices", c.args).answer.text, *c.reply) << c.args;
    ASSERT_EQ(fake_.calls().size(), 1u);
    EXPECT_EQ(fake_.calls()[0].op, c.op) << c.args;
  }
  EXPECT_TRUE(new_lines().empty());
}

TEST_F(CommandsTest, TheThreePasswordFormsOfASavedProfileReachTheCoreUnchanged) {
  struct Case {
    const char* args;
    const char* password;
  };
  // A missing password and a null one both arrive as none, while an empty string stays an empty
  // string. The core can thus tell the two apart, so the command must not merge them. Spaces are
  // kept, as in a login.
  const Case cases[] = {
      {R"({"profile":{"name":"Main"}})", "<none>"},
      {R"({"profile":{"name":"Main"},"password":null})", "<none>"},
      {R"({"profile":{"name":"Main"},"password":""})", ""},
      {R"({"profile":{"name":"Main"},"password":"  spaced pass  "})", "  spaced pass  "},
  };
  kb::api::ServerProfile stored;
  stored.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  stored.name = "Main";
  fake_.set_saved_profile(stored);
  for (const auto& c : cases) {
    EXPECT_EQ(h_.invoke("save_profile", c.args).answer.text, kb::json::to_text(stored)) << c.args;
    // Index 1 is the password, the second argument recorded for the call, after the profile.
    EXPECT_EQ(last_args("save_profile")[1], c.password) << c.args;
  }
  fake_.fail("save_profile", CoreError::invalid_input("the password cannot contain line breaks"));
  // The \n is a JSON escape, so the password the core sees holds a real line break.
  EXPECT_EQ(h_.invoke("save_profile", R"({"profile":{},"password":"a\nb"})").answer.text,
            R"({"code":"invalid_input","detail":"the password cannot contain line breaks"})");
  EXPECT_EQ(new_lines("kestrun_broadcaster_app::commands_standalone"),
            (Lines{{"warning", "saving a server profile failed: invalid input: the password cannot contain line breaks"}}));
}

TEST_F(CommandsTest, TheModeIsLoggedAlsoWhenItIsAlreadySet) {
  const char* target = "kestrun_broadcaster_app::commands_standalone";
  EXPECT_EQ(h_.invoke("set_mode", R"({"mode":"kestrun"})").answer.text, "null");
  EXPECT_EQ(h_.invoke("set_mode", R"({"mode":"kestrun"})").answer.text, "null");
  // The command logs the request without comparing it with the current mode, so two equal calls
  // give two lines.
  EXPECT_EQ(new_lines(target), (Lines{{"info", "mode: Kestrun"}, {"info", "mode: Kestrun"}}));
  fake_.fail("set_mode", CoreError::on_air());
  EXPECT_EQ(h_.invoke("set_mode", R"({"mode":"standalone"})").answer.text, R"({"code":"on_air"})");
  // The refusal adds no line of its own; the mode named here is the one asked for, not the one in
  // force.
  EXPECT_EQ(new_lines(target), (Lines{{"info", "mode: Standalone"}}));
}

TEST_F(CommandsTest, ProfileAndConnectionFailuresComeBackAsTheirJson) {
  fake_.fail("delete_profile", CoreError::invalid_input("unknown profile"));
  EXPECT_EQ(h_.invoke("delete_profile", R"({"id":"nope"})").answer.text,
            R"({"code":"invalid_input","detail":"unknown profile"})");
  // A failed probe is a result, not a command error: the reply has the result's own fields, with
  // ok false and an errorCode, instead of a code and detail pair.
  fake_.set_connection_test({false, "auth_failed", "the server refused the password", "Icecast 2.4.4", 12});
  EXPECT_EQ(h_.invoke("test_connection", R"({"profile":{"host":"h"},"password":"x"})").answer.text,
            R"({"ok":false,"errorCode":"auth_failed","detail":"the server refused the password","server":"Icecast 2.4.4","elapsedMs":12})");
  // A hard failure stands for a job that breaks instead of returning a core error. For this
  // command the text gets the prefix "core task failed: ", which the blocking jobs tested further
  // down do not add.
  fake_.fail_hard("test_connection", "the probe broke");
  EXPECT_EQ(h_.invoke("test_connection", R"({"profile":{"host":"h"}})").answer.text,
            R"({"code":"other","detail":"core task failed: the probe broke"})");
  EXPECT_TRUE(new_lines("kestrun_broadcaster_app::commands_standalone").empty());
}

TEST_F(CommandsTest, LoudnessAndTitlesCallTheCoreOnTheMainThread) {
  fake_.fail("set_loudness", CoreError::invalid_input("loudness target must be between -24 and -9 LUFS"));
  auto p = h_.start("set_loudness", R"({"enabled":false,"targetLufs":-8.5})");
  // Being answered before start() returns shows that the command ran on the main thread and was
  // not handed to a task.
  EXPECT_TRUE(p.answered_inside);
  EXPECT_EQ(p.wait().answer.text, R"({"code":"invalid_input","detail":"loudness target must be between -24 and -9 LUFS"})");
  EXPECT_EQ(new_lines("kestrun_broadcaster_app::commands_loudness"),
            (Lines{{"info", "set loudness enabled=false target=-8.5 LUFS"}}));

  EXPECT_EQ(h_.invoke("set_manual_title", R"({"title":"   "})").answer.text, "null");
  EXPECT_EQ(last_args("set_manual_title"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(h_.invoke("set_nowplaying_file", R"({"path":null})").answer.text, "null");
  EXPECT_EQ(last_args("set_nowplaying_file"), std::vector<std::string>{"<none>"});
  // Clearing the title logged nothing under this target, so the one new line comes from clearing
  // the file.
  EXPECT_EQ(new_lines(), (Lines{{"info", "now-playing file cleared"}}));
}

TEST_F(CommandsTest, AFailedBlockingJobAnswersOtherWithItsText) {
  // op is the core operation made to fail and command is the one invoked. They differ in the
  // second row, where list_input_devices with refresh set ends in refresh_input_devices.
  for (const auto& [op, command, args] :
       {std::tuple{"list_input_devices", "list_input_devices", "{}"},
        std::tuple{"refresh_input_devices", "list_input_devices", R"({"refresh":true})"},
        std::tuple{"save_profile", "save_profile", R"({"profile":{}})"},
        std::tuple{"delete_profile", "delete_profile", R"({"id":"p"})"}}) {
    fake_.fail_hard(op, "the job broke");
    EXPECT_EQ(h_.invoke(command, args).answer, (app::ipc::Answer{false, R"({"code":"other","detail":"the job broke"})"}))
        << op;
  }
  EXPECT_TRUE(new_lines("kestrun_broadcaster_app::commands_standalone").empty());
}

TEST_F(CommandsTest, AHeldOperationDelaysNoMainThreadCommand) {
  fake_.hold("go_on_air");
  auto on_air = h_.start("go_on_air");
  // Makes sure the call is really held inside the core before the other commands start; otherwise
  // they might run ahead of it and prove nothing.
  ASSERT_TRUE(fake_.wait_for_calls("go_on_air"));
  for (const char* name : {"get_snapshot", "local_stop", "list_profiles"}) {
    auto p = h_.start(name);
    EXPECT_TRUE(p.answered_inside) << name;
    EXPECT_TRUE(p.wait().answer.ok) << name;
  }
  // Still unanswered and unfinished after the three commands, so they were served during the hold
  // and not after it.
  EXPECT_FALSE(on_air.rx->is_ready());
  EXPECT_EQ(fake_.finished("go_on_air"), 0u);
  fake_.release("go_on_air");
  EXPECT_EQ(on_air.wait().answer.text, "null");
}

TEST_F(CommandsTest, BlockingCallsLeaveTheWorkersFree) {
  // Three blocking calls held at once, more than the run time has workers:
  // a task command still runs beside them.
  fake_.hold("list_input_devices");
  fake_.hold("save_profile");
  auto a = h_.start("list_input_devices");
  auto b = h_.start("list_input_devices");
  auto c = h_.start("save_profile", R"({"profile":{}})");
  // Waits until both list calls and the save are held at the same moment; with fewer, a worker
  // might be free anyway and the check below would pass for the wrong reason.
  ASSERT_TRUE(fake_.wait_for_calls("list_input_devices", 2));
  ASSERT_TRUE(fake_.wait_for_calls("save_profile"));
  // If blocking calls took up the workers, this task command would wait for the releases below,
  // which come only after its answer, and the test would hang.
  EXPECT_EQ(h_.invoke("set_gain_db", R"({"gainDb":1})").answer.text, "null");
  EXPECT_EQ(h_.invoke("get_snapshot").answer.ok, true);
  // One release lets both held list calls go on. No devices were set on the fake, hence the empty
  // lists.
  fake_.release("list_input_devices");
  fake_.release("save_profile");
  EXPECT_EQ(a.wait().answer.text, "[]");
  EXPECT_EQ(b.wait().answer.text, "[]");
  EXPECT_TRUE(c.wait().answer.ok);
}

TEST_F(CommandsTest, NoLogLineHoldsAPassword) {
  const char* passwords[] = {"Login-Secret-1", "Profile-Secret-2", "Probe-Secret-3"};
  (void)h_.invoke("login", R"({"username":"dave","password":"Login-Secret-1"})");
  // From here the login fails, so both its success line and its failure line are searched. The
  // save is run both ways too.
  fake_.fail("login", CoreError::invalid_credentials());
  (void)h_.invoke("login", R"({"username":"dave","password":"Login-Secret-1","radio":"r"})");
  (void)h_.invoke("save_profile", R"({"profile":{"host":"h"},"password":"Profile-Secret-2"})");
  fake_.fail("save_profile", CoreError::storage("keychain refused"));
  (void)h_.invoke("save_profile", R"({"profile":{"host":"h"},"password":"Profile-Secret-2"})");
  (void)h_.invoke("test_connection", R"({"profile":{"host":"h"},"password":"Probe-Secret-3"})");
  const std::string all = log_.all_text();
  // Proves that the log was captured at all: with an empty log the searches for the passwords
  // would pass without testing anything.
  EXPECT_NE(all.find("dave"), std::string::npos);
  for (const char* p : passwords) EXPECT_EQ(all.find(p), std::string::npos) << p;
}

}  // namespace
}  // namespace ipc_test
