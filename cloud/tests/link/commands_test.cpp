// Dashboard commands carried by heartbeat replies: recorded durably before
// they run, run at most once, also across a restart of the link.

#include "link_fixture.hpp"

namespace kb_cloud_link_test {
namespace {

using cloud::state::Persisted;

class CommandsTest : public VirtualClockFixture {
protected:
  CommandsTest() {
    write_link_file(Persisted::Linked);
    store_token();
  }
  // One heartbeat whose reply lists `commands`.
  void beat(link::Runner& runner, const std::string& commands) {
    script("heartbeat/", json_reply(200, heartbeat_body(commands)));
    clock_.set(runner.next_heartbeat);
    step(runner.tick());
  }
  std::vector<std::string> reported(std::size_t i) const {
    const auto sent = backend_.requests_to(FakeBackend::cloud("heartbeat/"));
    EXPECT_GT(sent.size(), i);
    std::vector<std::string> ids;
    const auto body = nlohmann::json::parse(sent.at(i).body);
    for (const auto& id : body["executed_commands"]) ids.push_back(id.get<std::string>());
    return ids;
  }
};

TEST_F(CommandsTest, TheIdIsSavedBeforeTheCommandRuns) {
  auto runner = make_runner();
  beat(runner, command("c-1", "stop"));
  ASSERT_EQ(core_.calls_of("local_stop").size(), 1u);
  ASSERT_EQ(device_->seen_at_command.size(), 1u);
  EXPECT_NE(device_->seen_at_command[0].find("\"c-1\""), std::string::npos);
  EXPECT_TRUE(log_.contains("cloud link: stop requested from the dashboard id=c-1", "warning"));
  // New commands bring the next heartbeat after 2 s, reporting the id.
  EXPECT_EQ(runner.next_heartbeat - clock_.now(), seconds(2));
  beat(runner, command("c-1", "stop"));
  EXPECT_EQ(reported(1), std::vector<std::string>{"c-1"});
  EXPECT_EQ(core_.calls_of("local_stop").size(), 1u);
  // Once the cloud stops listing it, the id is forgotten and the file saved.
  beat(runner, "");
  EXPECT_TRUE(runner.link_file.executed.empty());
  ASSERT_TRUE(link_file());
  EXPECT_TRUE(link_file()->executed.empty());
}

TEST_F(CommandsTest, RepeatedAndEmptyIds) {
  auto runner = make_runner();
  beat(runner, command("a", "stop") + "," + command("a", "stop") + "," + command("", "stop"));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 1u);
  EXPECT_EQ(runner.link_file.executed, std::vector<std::string>{"a"});
  beat(runner, command("a", "stop"));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 1u);
}

// The ids are kept in "cloud.json": one longer than any real one is neither
// recorded nor run, the others in the same reply are.
TEST_F(CommandsTest, ACommandWithAnOverLongIdIsNeitherRecordedNorRun) {
  auto runner = make_runner();
  std::string longest;
  for (std::size_t i = 0; i < link::kCommandIdChars; ++i) longest += "\xC3\xA9";
  beat(runner, command(longest + "x", "stop") + "," + command(longest, "stop"));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 1u);
  EXPECT_EQ(runner.link_file.executed, std::vector<std::string>{longest});
  ASSERT_TRUE(link_file());
  EXPECT_EQ(link_file()->executed, std::vector<std::string>{longest});
  EXPECT_TRUE(log_.contains(
      "cloud link: dashboard commands ignored: their ids are longer than 256 characters count=1", "warning"));
}

TEST_F(CommandsTest, OnlyReportedIdsArePruned) {
  auto runner = make_runner();
  beat(runner, command("a", "stop"));
  // "b" comes in the reply that no longer lists "a": "a" was reported, so it goes.
  beat(runner, command("b", "unknown"));
  EXPECT_EQ(runner.link_file.executed, std::vector<std::string>{"b"});
  EXPECT_TRUE(log_.contains("cloud link: unknown dashboard command ignored id=b kind=unknown", "warning"));
}

// The kind is the cloud's text, of any length: its log line holds the first
// 200 characters and says how many more there were.
TEST_F(CommandsTest, AnUnknownKindIsCutInItsLogLine) {
  auto runner = make_runner();
  beat(runner, command("k", std::string(5000, 'z')));
  EXPECT_TRUE(log_.contains(
      "cloud link: unknown dashboard command ignored id=k kind=\"" + std::string(200, 'z') + "\xE2\x80\xA6(4800 more)\"",
      "warning"));
  EXPECT_FALSE(log_.contains(std::string(201, 'z'), "warning"));
}

// More than a hundred commands the cloud keeps listing: each runs once, and
// none is forgotten while it is listed, however many heartbeats that lasts.
TEST_F(CommandsTest, AHundredAndFiftyListedCommandsRunOnceEach) {
  auto runner = make_runner();
  auto listing = [](int from, int to) {
    std::string list;
    for (int i = from; i < to; ++i) list += (i > from ? "," : "") + command("id-" + std::to_string(i), "stop");
    return list;
  };
  beat(runner, listing(0, 150));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 150u);
  for (int round = 0; round < 4; ++round) beat(runner, listing(0, 150));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 150u);
  ASSERT_EQ(runner.link_file.executed.size(), 150u);
  EXPECT_EQ(runner.link_file.executed.front(), "id-0");
  EXPECT_EQ(runner.link_file.executed.back(), "id-149");
  ASSERT_TRUE(link_file());
  EXPECT_EQ(link_file()->executed, runner.link_file.executed);
  EXPECT_EQ(reported(4).size(), 150u);

  // New ones beside them: still each once, and the listed ids all stay.
  beat(runner, listing(0, 180));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 180u);
  EXPECT_EQ(runner.link_file.executed.size(), 180u);
  beat(runner, listing(0, 180));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 180u);

  // Once the cloud lists fewer, the others are forgotten.
  beat(runner, listing(170, 180));
  EXPECT_EQ(core_.calls_of("local_stop").size(), 180u);
  EXPECT_EQ(runner.link_file.executed.size(), 10u);
}

TEST_F(CommandsTest, ModeChangedBeforeExecution) {
  auto runner = make_runner();
  // The tick's read says stand-alone; the command's own read does not.
  device_->mode_from_read = device_->snapshot_reads + 2;
  beat(runner, command("g-1", "go_on_air"));
  EXPECT_TRUE(core_.calls_of("go_on_air").empty());
  EXPECT_TRUE(log_.contains("cloud link: dashboard command ignored: not in standalone mode id=g-1 kind=go_on_air",
                            "warning"));
  device_->mode_from_read.reset();
  beat(runner, command("g-1", "go_on_air"));
  EXPECT_TRUE(core_.calls_of("go_on_air").empty());
}

TEST_F(CommandsTest, AFailedSaveRunsNothing) {
  auto runner = make_runner();
  std::filesystem::remove(dir_ / "cloud.json");
  std::filesystem::create_directory(dir_ / "cloud.json");
  beat(runner, command("s-1", "stop") + "," + command("s-2", "go_on_air"));
  EXPECT_TRUE(core_.calls_of("local_stop").empty());
  EXPECT_TRUE(core_.calls_of("go_on_air").empty());
  EXPECT_TRUE(log_.contains("cloud link: commands not executed: their ids could not be saved", "error"));
  EXPECT_FALSE(runner.last_error);
  // Their ids stay recorded in memory: they never run later either.
  std::filesystem::remove(dir_ / "cloud.json");
  beat(runner, command("s-1", "stop"));
  EXPECT_TRUE(core_.calls_of("local_stop").empty());
}

TEST_F(CommandsTest, GoOnAirRefusalIsLoggedWithTheCoreText) {
  auto runner = make_runner();
  core_.fail("go_on_air", kb::api::CoreError::no_profiles());
  beat(runner, command("g-2", "go_on_air"));
  EXPECT_EQ(core_.calls_of("go_on_air").size(), 1u);
  EXPECT_TRUE(log_.contains(R"(cloud link: go on air from the dashboard refused: {"code":"no_profiles"} id=g-2)",
                            "warning"));
}

TEST_F(CommandsTest, AHeldGoOnAirTimesOutAndTheCoreFinishes) {
  auto c = config();
  c.go_on_air_timeout = milliseconds(300);
  auto runner = make_runner(c);
  core_.hold("go_on_air");
  beat(runner, command("g-3", "go_on_air"));
  EXPECT_TRUE(log_.contains("cloud link: go on air from the dashboard timed out id=g-3", "warning"));
  EXPECT_EQ(core_.finished("go_on_air"), 0u);
  core_.release("go_on_air");
  EXPECT_TRUE(kb_test::eventually([&] { return core_.finished("go_on_air") == 1; }));
}

TEST_F(CommandsTest, ARestartedLinkReportsARecordedCommandAndNeverRunsIt) {
  {
    auto runner = make_runner();
    beat(runner, command("r-1", "stop"));
    ASSERT_EQ(core_.calls_of("local_stop").size(), 1u);
  }
  auto again = make_runner();
  beat(again, command("r-1", "stop"));
  EXPECT_EQ(reported(1), std::vector<std::string>{"r-1"});
  EXPECT_EQ(core_.calls_of("local_stop").size(), 1u);
}

}  // namespace
}  // namespace kb_cloud_link_test
