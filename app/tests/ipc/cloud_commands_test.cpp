// The four cloud commands through the dispatcher: before the link, after a
// failed core start, with a link running (on a device of the test's own) and
// once the link thread has ended.

#include "ipc_harness.hpp"

#include "app/errors.hpp"
#include "commands/cloud.hpp"
#include "ipc/command.hpp"

#include "lib/cloud_link.hpp"
#include "lib/cloud_link_testing.hpp"
#include "records/config.hpp"

#include "support/fake_broadcaster.hpp"
#include "support/fake_keyring.hpp"
#include "support/test_support.hpp"
#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace ipc_test {
namespace {

namespace cloud = kestrun_broadcaster_cloud;
using app::ipc::Runs;

constexpr const char* kCloudStarting = R"({"code":"core_unavailable","detail":"the audio core is still starting"})";

struct CloudRow {
  const char* name;
  Runs runs;
};

// Runs::main or Runs::task also decides, in the tests below, whether an answer is expected before
// start() returns.
const CloudRow kCloudRows[] = {
    {"cloud_status", Runs::main},
    {"cloud_link_start", Runs::task},
    {"cloud_link_cancel", Runs::task},
    {"cloud_unlink", Runs::task},
};

// Keeps the lines written by the commands themselves, so that whatever the link or the core logs
// under other targets does not disturb the counts.
std::vector<kb_test::LogLine> cloud_app_lines(const kb_test::CapturedLog& log) {
  std::vector<kb_test::LogLine> out;
  for (auto& l : log.lines()) {
    if (l.target == "kestrun_broadcaster_app::commands_cloud") out.push_back(l);
  }
  return out;
}

// The core as the link sees it, in Kestrun mode.
class CommandsTestDevice final : public cloud::Device {
public:
  // This mode is what makes cloud_link_start fail with not_standalone in the linked tests; a
  // stand-alone mode here would take those tests down another path.
  cloud::payload::Json snapshot() override { return cloud::payload::Json{{"mode", "kestrun"}}; }
  cloud::payload::Json levels() override { return cloud::payload::Json::object(); }
  asio::awaitable<kb::util::Result<void, std::string>> go_on_air() override { co_return kb::util::Result<void, std::string>{}; }
  void local_stop() override {}
};

TEST(CloudCommandTable, FourCommandsTakeTheLinkThemselves) {
  for (const auto& row : kCloudRows) {
    const auto* c = app::ipc::find_command(row.name);
    ASSERT_NE(c, nullptr) << row.name;
    EXPECT_EQ(c->runs, row.runs) << row.name;
    EXPECT_EQ(c->needs, app::ipc::Needs::cloud) << row.name;
  }
  // Counts the whole table, not just the cloud rows, so adding or removing any command means
  // changing this number.
  EXPECT_EQ(app::ipc::command_table().size(), 35u);
}

// Without a link: while the core starts and while it runs without a link
// the commands wait for it; after a failed start they give its text for
// good, as every core command does.
TEST(CloudCommandsWithoutALink, AnswerTheCoresStartOutcome) {
  kb_test::FakeBroadcaster fake;
  const std::string storage = app::core_error_json(kb::api::CoreError::storage("disk full"));
  const std::string panicked =
      app::shell_error_json("core_unavailable", "the audio core panicked while starting");
  // With stored empty and running false the core slot stays unset, which is the starting phase. A
  // stored text fills the slot with an error, and running fills it with a clone of the fake.
  struct Phase {
    const char* what;
    std::optional<std::string> stored;  // failed start
    bool running;
    std::string expected;
  };
  const Phase phases[] = {
      {"starting", std::nullopt, false, kCloudStarting},
      {"running without a link", std::nullopt, true, kCloudStarting},
      {"failed with a storage error", storage, false, storage},
      {"panicked", panicked, false, panicked},
  };
  for (const auto& phase : phases) {
    kb_test::CapturedLog log;
    Harness h;
    // The cell is registered but no link is ever stored in it, so each command has to fall back on
    // the state of the core slot.
    h.app().manage(std::make_shared<app::commands::CloudShell>());
    if (phase.stored) {
      ASSERT_TRUE(h.shell().core.store(*phase.stored));
    }
    if (phase.running) {
      ASSERT_TRUE(h.shell().core.store(fake.clone()));
    }
    for (const auto& row : kCloudRows) {
      // The second round shows that an answer is not used up by the first: a failed start gives
      // the same text each time it is asked.
      for (int round = 0; round < 2; ++round) {
        auto p = h.start(row.name);
        ASSERT_TRUE(p.handled);
        // A main command answers before start() returns, a task command later. Either way the
        // answer must be delivered on the main thread.
        EXPECT_EQ(p.answered_inside, row.runs == Runs::main) << row.name;
        const Got got = p.wait();
        EXPECT_EQ(got.answer, (app::ipc::Answer{false, phase.expected})) << phase.what << " " << row.name;
        EXPECT_EQ(got.thread, h.main_id());
      }
    }
    EXPECT_TRUE(cloud_app_lines(log).empty()) << phase.what;
    EXPECT_TRUE(h.emitted().empty());
  }
  // The fake is shared by all phases, so this one check covers every round: no cloud command
  // called the broadcaster, even while it was running.
  EXPECT_TRUE(fake.calls().empty());
}

class CloudCommandsLinked : public ::testing::Test {
protected:
  // scope_ is built from keychain_, which works because keychain_ is declared before it. The link
  // is started in the body, when the scope is already in place and the fake keyring is the one in
  // use.
  CloudCommandsLinked() : scope_(keychain_) {
    kb::api::CoreOptions o;
    o.data_dir = dir_.path();
    o.backend_url = "http://127.0.0.1:9";
    o.app_version = "1.0.0";
    auto link = cloud::CloudLink::start_with(device_, cloud::CloudConfig::from_core_options(o));
    if (!link) throw std::runtime_error(link.error());
    // The receiver has to be taken before the link is moved into the cell below. The destructor
    // needs it to see the link thread end after every handle is gone.
    watch_.emplace(link.value().status_receiver());
    h_.emplace();
    cells_ = std::make_shared<app::commands::CloudShell>();
    h_->app().manage(cells_);
    EXPECT_TRUE(cells_->store(std::move(link).value()));
  }
  // Waiting in the body matters because the members are destroyed after it: the device, the
  // keyring scope and the directory thus outlive the link thread.
  ~CloudCommandsLinked() override {
    cells_.reset();
    h_.reset();
    // The last handle is gone: the link thread ends and closes its channel,
    // then destroys its client; the process must not exit under that.
    EXPECT_TRUE(kb_test::eventually([&] { return watch_->is_closed(); }));
    EXPECT_TRUE(kb::util::wait_given_up(std::chrono::seconds(60))) << "a link thread never ended";
  }

  kb_test::CapturedLog log_;
  kb_test::TempDir dir_;
  std::shared_ptr<kb_test::FakeKeyring> keychain_ = std::make_shared<kb_test::FakeKeyring>();
  cloud::ScopedCloudKeyringForTesting scope_;
  std::shared_ptr<CommandsTestDevice> device_ = std::make_shared<CommandsTestDevice>();
  std::optional<kb::runtime::WatchReceiver<cloud::CloudStatus>> watch_;
  std::optional<Harness> h_;
  std::shared_ptr<app::commands::CloudShell> cells_;
};

TEST_F(CloudCommandsLinked, EachCommandReachesTheLinkWithItsLogLines) {
  // Read from the link directly, past the dispatcher, to give the exact text that cloud_status and
  // an idle cancel must return.
  const std::string status = cells_->get()->status().to_json();
  EXPECT_NE(status.find(R"("state":"unlinked")"), std::string::npos) << status;

  auto p = h_->start("cloud_status");
  EXPECT_TRUE(p.answered_inside);
  EXPECT_EQ(p.wait().answer, (app::ipc::Answer{true, status}));
  EXPECT_TRUE(cloud_app_lines(log_).empty());

  // Nothing pending: the unchanged status, no line.
  EXPECT_EQ(h_->invoke("cloud_link_cancel").answer, (app::ipc::Answer{true, status}));
  EXPECT_TRUE(cloud_app_lines(log_).empty());

  // The link refuses outside stand-alone mode: a code alone.
  EXPECT_EQ(h_->invoke("cloud_link_start").answer, (app::ipc::Answer{false, R"({"code":"not_standalone"})"}));
  auto lines = cloud_app_lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].message, "cloud link requested from the window");
  EXPECT_EQ(lines[1].level, "warning");
  EXPECT_EQ(lines[1].message, "cloud link start failed: not_standalone");

  const Got unlinked = h_->invoke("cloud_unlink");
  EXPECT_TRUE(unlinked.answer.ok) << unlinked.answer.text;
  EXPECT_NE(unlinked.answer.text.find(R"("state":"unlinked")"), std::string::npos);
  lines = cloud_app_lines(log_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].message, "cloud unlink requested from the window");
}

TEST_F(CloudCommandsLinked, OnceTheLinkThreadEndedRequestsAreStoppedAndTheStatusStays) {
  const Got before = h_->invoke("cloud_status");
  ASSERT_TRUE(before.answer.ok);
  cloud::send_stop_for_testing(*cells_->get(), true);
  // The stop takes effect on the link's own thread. Until the channel closes a request could still
  // be served, so the loop below must not start earlier.
  ASSERT_TRUE(kb_test::eventually([&] { return watch_->is_closed(); }));
  for (const char* name : {"cloud_link_start", "cloud_link_cancel", "cloud_unlink"}) {
    EXPECT_EQ(h_->invoke(name).answer, (app::ipc::Answer{false, R"({"code":"stopped"})"})) << name;
  }
  // The status needs no running link thread: the last one is still readable and must equal the
  // text taken before the stop.
  EXPECT_EQ(h_->invoke("cloud_status").answer, before.answer);
  EXPECT_TRUE(log_.contains("cloud link start failed: stopped", "warning"));
}

TEST(CloudErrorJson, WritesTheCodeAndADetailOnlyWhereOneIsCarried) {
  EXPECT_EQ(app::commands::cloud_error_json(cloud::CloudError::not_standalone()), R"({"code":"not_standalone"})");
  // The quotes inside the detail must come out escaped, so bad "reply" is written as bad \"reply\"
  // and the object stays valid JSON.
  EXPECT_EQ(app::commands::cloud_error_json(cloud::CloudError::backend("bad \"reply\"")),
            R"({"code":"backend","detail":"bad \"reply\""})");
  EXPECT_EQ(app::commands::cloud_error_json(cloud::CloudError::storage("disk full")),
            R"({"code":"storage","detail":"disk full"})");
}

}  // namespace
}  // namespace ipc_test
