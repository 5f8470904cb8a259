// The control request files: in process (the answers, the maintenance
// reservation, the order of two requests, ids without an answer, the
// shutdown) and against a running core-runner with icecast2 and the fake
// radio (going on air in both modes, the local stop, the channel change and
// the log-out).

#include "support/core_fixture.hpp"
#include "persist/state.hpp"
#include "secrets/secret_store.hpp"
#include "support/standalone_support.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/icecast_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace kb_core_test {
namespace {

namespace backend = kb::backend;
namespace secrets = kb::secrets;
using namespace std::chrono_literals;

// Plays the program that sends requests and checks the answers byte for byte, along with the
// effects in the log, the saved state and the fake radio. ControlDir writes requests and waits for
// result files, and both kinds of test use it. ControlTest runs the core inside the test process
// and can hold a backend call open to fix the timing; Runner starts core-runner as a child and
// sees it only through files, signals and its log. In both, state and secrets are written before
// the start, and requests then go through the same folder.
constexpr const char* kToken = "tok-ctl-40b7";
constexpr const char* kIcecastPassword = "hackme";
constexpr const char* kOk = R"({"ok":true,"error":null})";
constexpr const char* kNoChannel = R"({"ok":false,"error":{"code":"invalid_input","detail":"a channel is required"}})";

// The radio is on "main" and also offers "jazz", so a change to "jazz" is a real one. No streams
// or targets are set; the test that goes on air in Kestrun mode adds them.
backend::DeviceConfig radio_config() {
  backend::DeviceConfig c;
  c.radio = {"kestrun-fm", "Kestrun FM"};
  c.source = {"source", kIcecastPassword};
  c.channel = kb::api::ChannelRef{"main", "Main"};
  c.channels = {kb::api::ChannelRef{"main", "Main"}, kb::api::ChannelRef{"jazz", "Jazz"}};
  return c;
}

// The control directory of `data_dir`, made as another program would (the
// core never makes it).
class ControlDir {
public:
  explicit ControlDir(std::filesystem::path data_dir) : dir_(std::move(data_dir) / "control") {
    std::filesystem::create_directories(dir_);
  }

  // Written under another name, then renamed into place, so that a pass never
  // reads it half written. With `mtime`, that modification time (seconds).
  void request(const std::string& name, const std::string& json, std::optional<std::int64_t> mtime = std::nullopt) {
    // The name ends in ".req.json.tmp", which a pass ignores. The time is set before the rename: a
    // rename keeps it, and once the final name exists the core may take the file at any moment.
    const auto tmp = dir_ / (name + ".tmp");
    kb_test::write_file(tmp, json);
    if (mtime) kb_test::set_mtime(tmp, *mtime);
    std::filesystem::rename(tmp, dir_ / (name + ".req.json"));
  }
  bool answered(const std::string& id) const { return std::filesystem::exists(result_path(id)); }
  std::string result(const std::string& id) const { return kb_test::read_file(result_path(id)); }
  // The answer, once there (empty when none came in time).
  std::string await(const std::string& id, std::chrono::milliseconds limit = 20s) const {
    // On a time-out the empty string differs from every expected answer, so the caller's
    // comparison fails without a check of its own. Existence is enough to start reading, because
    // an answer is renamed into place complete.
    if (!kb_test::eventually([&] { return answered(id); }, limit)) return {};
    return result(id);
  }
  std::vector<std::string> names() const { return kb_test::names_in(dir_); }
  std::filesystem::path result_path(const std::string& id) const { return dir_ / (id + ".res.json"); }

private:
  std::filesystem::path dir_;
};

// cmd is inserted as raw JSON, so a plain command must bring its own quotes: R"("logout")", not
// logout.
std::string command(const std::string& id, const std::string& cmd) {
  return R"({"id":")" + id + R"(","command":)" + cmd + "}";
}

// ---- in process ----

class ControlTest : public CoreTest {
protected:
  // dir_ belongs to the base class and therefore exists before control_ is built from it. The
  // token registered here is the one kestrun_state stores, and both use the device id "dev-ctl";
  // the fake radio has to know the pair before a core logs in with it.
  ControlTest() : control_(dir_.path()) {
    fake_.set_radio(kb_test::FakeRadio{radio_config(), std::nullopt});
    fake_.add_device(kToken, "dev-ctl");
  }
  // The core goes first: its client's open connections would hold up the
  // fake radio's end.
  ~ControlTest() override {
    // The test of the shutdown has already ended and reset its core, and a test that stops early
    // may have none, hence the check.
    if (broadcaster_) broadcaster_->shutdown();
    broadcaster_.reset();
    // The core's threads live in this process, so their end is seen by counting threads by name.
    // Waiting here, in the destructor's body, comes before fake_ is destroyed as a member.
    EXPECT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));
  }

  // Call this or standalone_state before start(), as the tests here do, so that the core finds its
  // mode and login on disk.
  void kestrun_state() {
    auto s = quiet_state();
    s.mode = kb::api::Mode::Kestrun;
    s.device_id = "dev-ctl";
    s.backend_url = fake_.url();
    write_state(s);
    store_secret(secrets::kDeviceToken, kToken);
  }
  // Stand-alone, off air, with one profile to a port where nothing listens.
  void standalone_state() {
    auto s = quiet_state();
    s.mode = kb::api::Mode::Standalone;
    kb::api::ServerProfile p;
    p.id = "p1";
    p.name = "nowhere";
    p.host = "127.0.0.1";
    p.port = 9;
    p.mount = "/x.mp3";
    s.profiles = {p};
    write_state(s);
  }

  Broadcaster& start() {
    // The fake backend's address is given in both modes, since standalone_state sets none of its
    // own.
    auto o = options();
    o.backend_url = fake_.url();
    return CoreTest::start(o);
  }

  kb_test::FakeBackend fake_;
  ControlDir control_;
};

TEST_F(ControlTest, AnswersByteForByte) {
  standalone_state();
  kb_test::CapturedLog log;
  start();
  control_.request("stop", command("stop", R"("local_stop")"));
  EXPECT_EQ(control_.await("stop"), kOk);
  // The parser lets a slug of two blanks through; the core refuses it when the command runs. That
  // is why this request gets an answer, while a malformed file would be removed without one.
  control_.request("blank", command("blank", R"({"set_channel":{"slug":"  "}})"));
  EXPECT_EQ(control_.await("blank"), kNoChannel);
  control_.request("standalone", command("standalone", R"({"set_channel":{"slug":"jazz"}})"));
  EXPECT_EQ(control_.await("standalone"),
            R"({"ok":false,"error":{"code":"invalid_input","detail":"channels belong to a Kestrun radio, not to your own servers"}})");
  control_.request("out", command("out", R"("logout")"));
  EXPECT_EQ(control_.await("out"), kOk);
  EXPECT_TRUE(log.contains("control request command=LocalStop", "info"));
  EXPECT_TRUE(log.contains(R"(control request command="SetChannel { slug: \"  \" }")", "info"));
  EXPECT_TRUE(log.contains("control request command=Logout", "info"));
  // Request files are gone; only the answers stay.
  EXPECT_EQ(control_.names(),
            (std::vector<std::string>{"blank.res.json", "out.res.json", "standalone.res.json", "stop.res.json"}));
}

TEST_F(ControlTest, AHugeSlugIsRefusedAndLoggedCut) {
  kestrun_state();
  kb_test::CapturedLog log;
  start();
  // With 50000 characters the file stays below the limit of 65536 bytes, so it is read and parsed,
  // and the refusal comes from the limit of 1000 characters on the channel.
  const std::string slug(50'000, 's');
  control_.request("huge", command("huge", R"({"set_channel":{"slug":")" + slug + R"("}})"));
  EXPECT_EQ(control_.await("huge"),
            R"x({"ok":false,"error":{"code":"invalid_input","detail":"the channel is too long (at most 1000 characters)"}})x");
  EXPECT_TRUE(log.contains("control request command=\"SetChannel { slug: \\\"sss", "info")) << log.all_text().substr(0, 2'000);
  // The logged command keeps 200 characters of the slug, so a run of 1000 anywhere in the log
  // would mean that some line wrote it uncut. The backend must not have been asked either.
  EXPECT_EQ(log.all_text().find(std::string(1'000, 's')), std::string::npos);
  EXPECT_TRUE(fake_.requests_to("channel/").empty());
}

TEST_F(ControlTest, GoingOnAirUnderTheMaintenanceReservationIsRefused) {
  standalone_state();
  start();
  // The reservation lasts as long as guard, which has to live until the answer is there.
  auto guard = broadcaster_->reserve_maintenance();
  ASSERT_TRUE(guard);
  control_.request("air", command("air", R"("go_on_air")"));
  EXPECT_EQ(control_.await("air"), R"({"ok":false,"error":{"code":"maintenance"}})");
  EXPECT_EQ(broadcaster_->role(), kb::api::Role::Standby);
}

// Two requests of one pass run in the order of their modification times (the
// names sort the other way), the second only once the first is answered.
TEST_F(ControlTest, RequestsRunOneAfterAnotherInModificationTimeOrder) {
  kestrun_state();
  // Both in place before the loop's first pass.
  control_.request("b-first", command("b-first", R"({"set_channel":{"slug":"jazz"}})"), 1'000'000'000);
  control_.request("a-second", command("a-second", R"("local_stop")"), 1'000'000'100);
  // Held before the start, so the first channel request cannot slip through before the test is
  // watching.
  fake_.hold("channel/");
  kb_test::CapturedLog log;
  start();
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("channel/") == 1; }, 10s));
  // Both request files are gone while the first command is still waiting for the backend: a pass
  // takes and removes its whole batch before the commands finish.
  EXPECT_TRUE(kb_test::eventually([&] { return control_.names().empty(); }));
  // Nothing may happen in this time: the second request would run by then
  // if it did not wait for the first. Both do run, in order, once the first
  // is let go (below).
  std::this_thread::sleep_for(1500ms);  // nothing may happen (see above)
  EXPECT_FALSE(control_.answered("b-first"));
  EXPECT_FALSE(control_.answered("a-second"));
  EXPECT_FALSE(log.contains("control request command=LocalStop"));
  EXPECT_FALSE(core().state.lock()->persisted.role_state.local_stop);

  fake_.release("channel/");
  EXPECT_EQ(control_.await("b-first"), kOk);
  EXPECT_EQ(control_.await("a-second"), kOk);
  const auto lines = log.lines();
  // lines.size() stands for "not found". Should the acceptance be missing from a log of 40 lines,
  // accepted stays 40, which is greater than any found stop, and the comparison below fails as it
  // should.
  std::size_t accepted = lines.size(), stop = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message.find("channel change accepted") != std::string::npos) accepted = i;
    if (lines[i].message.find("control request command=LocalStop") != std::string::npos) stop = i;
  }
  ASSERT_LT(stop, lines.size());
  EXPECT_LT(accepted, stop);
  EXPECT_TRUE(core().state.lock()->persisted.role_state.local_stop);
}

TEST_F(ControlTest, AnIdWithADotRunsWithoutAnAnswer) {
  standalone_state();
  kb_test::CapturedLog log;
  start();
  control_.request("dotted", command("v1.2", R"("local_stop")"));
  // The time lies in 2033, so this request sorts after the dotted one even if a single pass takes
  // both. Once "plain" is answered, the dotted request has had its turn, and the log can be
  // counted without further waiting.
  control_.request("plain", command("plain", R"("local_stop")"), 2'000'000'000);
  EXPECT_EQ(control_.await("plain"), kOk);
  std::size_t stops = 0;
  for (const auto& l : log.lines()) stops += l.message == "local stop" ? 1 : 0;
  // One stop for each request: the dot in "v1.2" withholds the result file, not the command.
  EXPECT_EQ(stops, 2u);
  EXPECT_EQ(control_.names(), std::vector<std::string>{"plain.res.json"});
}

// The program that wrote a request waits for its answer: every request taken
// from the folder is answered, also when the shutdown comes first; a file not
// taken yet stays for the next start.
TEST_F(ControlTest, RequestsTakenButNotRunAtShutdownAreAnsweredAndUntakenOnesStay) {
  kestrun_state();
  start();
  // Waiting for a heartbeat first makes sure that the core is up and talking to the backend before
  // its calls are held.
  ASSERT_TRUE(kb_test::eventually([&] { return !fake_.requests_to("heartbeat/").empty(); }));
  fake_.hold("channel/");
  // One pass takes them all: they appear in "control" at once, the channel
  // change first, then twenty local stops behind it.
  const auto staging = dir_ / "control.new";
  std::filesystem::create_directories(staging);
  kb_test::write_file(staging / "late.req.json", command("late", R"({"set_channel":{"slug":"jazz"}})"));
  kb_test::set_mtime(staging / "late.req.json", 1'000'000'000);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "stop-" + std::to_string(i);
    kb_test::write_file(staging / (id + ".req.json"), command(id, R"("local_stop")"));
    kb_test::set_mtime(staging / (id + ".req.json"), 1'000'000'100 + i);
  }
  // A rename may replace a directory only if that directory is empty, which holds as no request
  // was written before. The 21 files appear in one step, so a pass cannot take just some of them.
  // control_ keeps a path, not an open handle, and so reaches the new folder.
  std::filesystem::rename(staging, dir_ / "control");  // over the empty folder
  ASSERT_TRUE(kb_test::eventually([&] { return fake_.held("channel/") == 1; }, 10s));
  // The loop is busy with the held channel change by now, so this file arrives after the batch was
  // taken and no further pass picks it up.
  control_.request("untaken", command("untaken", R"("local_stop")"));

  kb_test::CapturedLog log;
  // The shutdown comes before the release. The other way round, the channel change could finish
  // and the local stops behind it could start to run.
  broadcaster_->shutdown();
  fake_.release("channel/");
  broadcaster_.reset();
  ASSERT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));

  // The two texts tell the sender different things: this change had already reached the backend
  // and may have taken effect, whereas the twenty stops were not begun.
  EXPECT_EQ(control_.result("late"),
            R"({"ok":false,"error":{"code":"other","detail":"the program stopped while running this request"}})");
  for (int i = 0; i < 20; ++i) {
    const std::string id = "stop-" + std::to_string(i);
    ASSERT_TRUE(control_.answered(id)) << id;
    EXPECT_EQ(control_.result(id),
              R"({"ok":false,"error":{"code":"other","detail":"the program stopped before running this request"}})")
        << id;
  }
  EXPECT_FALSE(log.contains("control request command=LocalStop"));
  EXPECT_FALSE(control_.answered("untaken"));
  const auto names = control_.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "untaken.req.json"), 1);
  EXPECT_EQ(names.size(), 22u);  // 21 answers and the request not taken
}

// ---- against core-runner ----

class Runner {
public:
  Runner(const kb_test::FakeBackend& fake, const kb::persist::PersistedState& state)
      : env_(kb_test::environment_with({{"KESTRUN_BACKEND_URL", fake.url()},
                                        {"KESTRUN_BROADCASTER_SECRETS", "file"},
                                        {"KESTRUN_BROADCASTER_NO_INHIBIT", "1"},
                                        {"KESTRUN_BROADCASTER_DEV_INPUTS", "1"}})),
        control_(dir_.path()) {
    // state.json has to exist before the child starts, so it is written in the constructor, and
    // start() is a separate call that leaves room for secret() in between.
    auto bytes = state.to_bytes();
    if (!bytes) throw std::runtime_error("state");
    kb_test::write_file(dir_ / "state.json", *bytes);
  }

  void secret(std::string_view key, std::string_view value) {
    auto store = secrets::SecretStore::open(dir_.path());
    if (!store.set(key, value)) throw std::runtime_error("secret");
  }
  void start() {
    // The log goes to a directory of its own, so the data directory holds nothing that the test's
    // output added.
    child_.emplace(std::vector<std::string>{KB_CORE_RUNNER, "--data-dir", dir_.path().string()},
                   kb_test::ChildProcess::Options{env_, logs_ / "runner.log", false, std::nullopt});
  }
  int stop() {
    ::kill(child_->pid(), SIGTERM);
    // The tests expect 0, which means that core-runner handles SIGTERM and leaves in order; a
    // process ended by the signal itself would have no exit code of its own.
    return child_->wait(30s);
  }
  std::string log() const {
    // The log is also used in failure messages, where a file that does not exist yet should give
    // an empty text and not a second error.
    return std::filesystem::exists(logs_ / "runner.log") ? kb_test::read_file(logs_ / "runner.log") : "";
  }
  std::string state() const { return kb_test::read_file(dir_ / "state.json"); }
  ControlDir& control() { return control_; }

private:
  std::vector<std::string> env_;
  kb_test::TempDir dir_;
  kb_test::TempDir logs_;
  // Must stay below dir_, because members are built in the order of their declaration and this one
  // takes its path from dir_. child_ comes last and is thus destroyed first, while both
  // directories still exist.
  ControlDir control_;
  std::optional<kb_test::ChildProcess> child_;
};

TEST(ControlRunner, StandAloneGoesOnAirAndStopsByRequest) {
  kb_test::IcecastServer icecast;
  kb_test::FakeBackend fake;
  auto s = quiet_state();
  s.mode = kb::api::Mode::Standalone;
  auto profile = standalone_test::icecast_profile(icecast, "/ctl.mp3", 128);
  profile.id = "p-ctl";
  s.profiles = {profile};
  Runner runner(fake, s);
  // The key is the prefix followed by the profile's id, so it has to match the id "p-ctl" given
  // above.
  runner.secret(std::string(secrets::kProfilePasswordPrefix) + "p-ctl", kIcecastPassword);
  runner.start();

  runner.control().request("air", command("air", R"("go_on_air")"));
  EXPECT_EQ(runner.control().await("air"), kOk) << runner.log();
  // The answer says that the command was accepted. The source shows up at Icecast a little later,
  // so it is polled for.
  EXPECT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).count("/ctl.mp3") == 1; }, 20s))
      << runner.log();
  runner.control().request("stop", command("stop", R"({"local_stop":null})"));
  EXPECT_EQ(runner.control().await("stop"), kOk) << runner.log();
  EXPECT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).empty(); }, 20s));
  EXPECT_NE(runner.log().find("control request command=GoOnAir"), std::string::npos);
  EXPECT_EQ(runner.stop(), 0);
}

TEST(ControlRunner, KestrunModeGoesOnAirStopsChangesChannelAndLogsOut) {
  kb_test::IcecastServer icecast;
  kb_test::FakeBackend fake;
  auto c = radio_config();
  c.streams = {backend::StreamWire{1, "main", "/main.mp3", 128, "mp3", true}};
  // The stream's mount "/main.mp3" and this target together lead the core to the local Icecast
  // server, where the test then looks for the source.
  c.targets = {kb::api::TargetInfo{"local", "127.0.0.1", icecast.plain_port(), false}};
  fake.set_radio(kb_test::FakeRadio{c, 1.0});
  fake.add_device(kToken, "dev-ctl");
  auto s = quiet_state();
  s.mode = kb::api::Mode::Kestrun;
  s.device_id = "dev-ctl";
  s.backend_url = fake.url();
  Runner runner(fake, s);
  runner.secret(secrets::kDeviceToken, kToken);
  runner.start();
  ASSERT_TRUE(kb_test::eventually([&] { return fake.device("dev-ctl")->last_heartbeat.has_value(); }, 20s))
      << runner.log();

  auto& control = runner.control();
  control.request("air", command("air", R"("go_on_air")"));
  EXPECT_EQ(control.await("air"), kOk) << runner.log();
  const auto asked = fake.requests_to("go-on-air/");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).count("/main.mp3") == 1; }, 20s))
      << runner.log();

  control.request("stop", command("stop", R"("local_stop")"));
  EXPECT_EQ(control.await("stop"), kOk);
  EXPECT_TRUE(kb_test::eventually([&] { return standalone_test::listed_sources(icecast).empty(); }, 20s));

  // The array form carries a tab, written as a JSON escape. It counts as blank like the spaces
  // elsewhere and is refused before the backend is asked, which is why exactly one channel call is
  // expected below.
  control.request("blank", command("blank", R"({"set_channel":["\t"]})"));
  EXPECT_EQ(control.await("blank"), kNoChannel);
  control.request("jazz", command("jazz", R"({"set_channel":{"slug":" jazz "}})"));
  EXPECT_EQ(control.await("jazz"), kOk) << runner.log();
  const auto changes = fake.requests_to("channel/");
  ASSERT_EQ(changes.size(), 1u);
  // The request said " jazz " and the backend gets "jazz": the core trims the slug before sending,
  // while the parser hands it on unchanged.
  EXPECT_EQ(changes[0].body, R"({"channel":"jazz"})");

  control.request("out", command("out", R"("logout")"));
  EXPECT_EQ(control.await("out"), kOk) << runner.log();
  // The log-out has to work on both sides: the backend no longer accepts the token, and the saved
  // state no longer names the device.
  EXPECT_FALSE(fake.knows_token(kToken));
  EXPECT_EQ(runner.state().find("dev-ctl"), std::string::npos);
  EXPECT_EQ(runner.stop(), 0);
  // Read after the child has ended, so the lines of the shutdown are covered too. Neither the
  // device token nor the source password may appear in any of them.
  EXPECT_EQ(runner.log().find(kToken), std::string::npos);
  EXPECT_EQ(runner.log().find(kIcecastPassword), std::string::npos);
}

}  // namespace
}  // namespace kb_core_test
