// The sleep inhibitor against logind's mock (python3-dbusmock's template) on a
// private bus that stands in for the system bus.

#include "inhibit/sleep_inhibitor.hpp"
#include "inhibit/sleep_inhibitor_testing.hpp"
#include "support/logind_mock.hpp"
#include "support/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace inhibit = kestrun_broadcaster_core::inhibit;
using Clock = std::chrono::steady_clock;
using kb_test::eventually;
using kb_test::Inhibitor;

constexpr const char* kHeld = "sleep inhibited while on air (logind)";
constexpr const char* kReleased = "sleep inhibitor released";

// How many threads of this process carry `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// How many captured lines contain `text`.
std::size_t lines_with(const kb_test::CapturedLog& log, const std::string& text) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const kb_test::LogLine& l) {
    return l.message.find(text) != std::string::npos;
  }));
}

class SleepInhibitorTest : public ::testing::Test {
protected:
  bool logged(const std::string& text, const std::string& level = {}) {
    return eventually([&] { return log.contains(text, level); });
  }

  kb_test::CapturedLog log;
  kb_test::LogindMock logind;
  kb_test::EnvOverride system_bus{"DBUS_SYSTEM_BUS_ADDRESS", logind.address()};
  kb_test::EnvOverride no_inhibit{"KESTRUN_BROADCASTER_NO_INHIBIT", std::nullopt};
};

const Inhibitor kSleepAndIdle{"sleep:idle", "Kestrun Broadcaster", "On air", "block"};

class HoldAndLetGo : public SleepInhibitorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HoldAndLetGo, HoldsTheDescriptorUntilReleased) {
  {
    inhibit::SleepInhibitor inhibitor;
    inhibitor.acquire();
    ASSERT_TRUE(logged(kHeld + std::string(" what=sleep:idle"), "info")) << log.all_text();
    EXPECT_EQ(logind.inhibitors(), std::vector<Inhibitor>{kSleepAndIdle});
    EXPECT_EQ(threads_named("sleep-inhibit"), 1);
    // Held, not only taken: the lock is still there a moment later. Nothing
    // may happen in this time; that the lock was taken is shown above.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing may happen (see above)
    EXPECT_EQ(logind.inhibitors().size(), 1u);
    EXPECT_FALSE(log.contains(kReleased));
    if (std::string(GetParam()) == "release") {
      inhibitor.release();
      EXPECT_FALSE(inhibitor.active());
    }
  }
  EXPECT_TRUE(log.contains(kReleased, "info")) << log.all_text();
  // The thread was joined, not left behind.
  EXPECT_EQ(threads_named("sleep-inhibit"), 0);
  // logind sees its descriptor closed by its last holder.
  EXPECT_TRUE(eventually([&] { return logind.inhibitors().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Inhibit, HoldAndLetGo, ::testing::Values("release", "drop"),
                         [](const auto& row) { return std::string(row.param); });

TEST_F(SleepInhibitorTest, AcquireTwiceTakesOneLock) {
  inhibit::SleepInhibitor inhibitor;
  inhibitor.acquire();
  inhibitor.acquire();
  ASSERT_TRUE(logged(kHeld, "info"));
  // Nothing may happen in this time: a second lock would be taken by then.
  // That an acquire does take one is shown by the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing may happen (see above)
  EXPECT_EQ(logind.inhibitors().size(), 1u);
  inhibitor.release();
  EXPECT_TRUE(eventually([&] { return logind.inhibitors().empty(); }));
}

TEST_F(SleepInhibitorTest, RefusedSleepFallsBackToIdle) {
  logind.add_method("Inhibit", "ssss", "h",
                    "if args[0] != 'idle':\n"
                    "    raise dbus.exceptions.DBusException('sleep may not be blocked',"
                    " name='org.freedesktop.DBus.Error.AccessDenied')\n"
                    "r, w = os.pipe()\n"
                    "self.kb_held = getattr(self, 'kb_held', []) + [r]\n"
                    "ret = dbus.types.UnixFd(w)\n"
                    "os.close(w)\n");
  inhibit::SleepInhibitor inhibitor;
  inhibitor.acquire();
  ASSERT_TRUE(logged(kHeld + std::string(" what=idle"), "info")) << log.all_text();
  EXPECT_TRUE(log.contains("sleep inhibitor refused (", "debug"));
  EXPECT_TRUE(log.contains("sleep may not be blocked), trying idle only", "debug")) << log.all_text();
  inhibitor.release();
  EXPECT_TRUE(log.contains(kReleased, "info"));
}

// Both attempts fail: logind refuses everything, or there is no bus at all.
class NoLock : public SleepInhibitorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoLock, WarnsAndReleasesQuietly) {
  std::optional<kb_test::EnvOverride> no_bus;
  if (std::string(GetParam()) == "refused") {
    logind.add_method("Inhibit", "ssss", "h",
                      "raise dbus.exceptions.DBusException('no inhibitors today',"
                      " name='org.freedesktop.DBus.Error.AccessDenied')\n");
  } else {
    logind.stop();
  }
  inhibit::SleepInhibitor inhibitor;
  inhibitor.acquire();
  ASSERT_TRUE(logged("could not inhibit sleep (logind unavailable?): ", "warning")) << log.all_text();
  EXPECT_TRUE(log.contains("trying idle only", "debug"));
  EXPECT_TRUE(inhibitor.active()) << "the thread waits for the stop signal";
  inhibitor.release();
  EXPECT_FALSE(log.contains(kReleased));
  EXPECT_FALSE(log.contains("detached"));
  EXPECT_FALSE(log.contains(kHeld));
}

INSTANTIATE_TEST_SUITE_P(Inhibit, NoLock, ::testing::Values("refused", "no_bus"),
                         [](const auto& row) { return std::string(row.param); });

TEST_F(SleepInhibitorTest, ReleaseDoesNotWaitForAHangingLogind) {
  // The mock answers nothing for a minute (it is killed long before); it
  // leaves a mark first, so the test knows the call is under way.
  kb_test::TempDir marks;
  const auto called = marks / "inhibit-called";
  logind.add_method("Inhibit", "ssss", "h", "open('" + called.string() + "', 'w').close()\ntime.sleep(60)\n");
  inhibit::SleepInhibitor inhibitor;
  inhibitor.acquire();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(called); }, std::chrono::seconds(30)))
      << "logind never saw the call";
  const auto start = Clock::now();
  inhibitor.release();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000)) << "release() gives the thread its second";
  // Waiting for the thread would take the call's own limit of 10 s at least.
  EXPECT_LT(took, std::chrono::milliseconds(9000));
  EXPECT_TRUE(log.contains("sleep inhibitor thread still busy; detached", "debug")) << log.all_text();
  EXPECT_FALSE(inhibitor.active());

  // A later acquire starts afresh beside the detached thread.
  inhibitor.acquire();
  EXPECT_TRUE(inhibitor.active());
  inhibitor.release();
}

// With a process-wide connection to the system bus alive (as other code of
// the process may hold one), a moved bus address must still be followed: each
// attempt connects anew instead of reusing that connection.
TEST_F(SleepInhibitorTest, EachAttemptOpensItsOwnConnection) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> shared(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error),
                                                                     &g_object_unref);
  ASSERT_NE(shared, nullptr) << (error != nullptr ? error->message : "");
  // Its bus goes with the test: that must not end the process.
  g_dbus_connection_set_exit_on_close(shared.get(), FALSE);

  inhibit::SleepInhibitor inhibitor;
  inhibitor.acquire();
  ASSERT_TRUE(logged(kHeld, "info")) << log.all_text();
  EXPECT_EQ(logind.inhibitors().size(), 1u);
  inhibitor.release();
  EXPECT_TRUE(eventually([&] { return logind.inhibitors().empty(); }));

  kb_test::LogindMock second;
  kb_test::EnvOverride moved("DBUS_SYSTEM_BUS_ADDRESS", second.address());
  inhibitor.acquire();
  EXPECT_TRUE(eventually([&] { return lines_with(log, kHeld) == 2; })) << log.all_text();
  EXPECT_EQ(second.inhibitors(), std::vector<Inhibitor>{kSleepAndIdle});
  EXPECT_TRUE(logind.inhibitors().empty()) << "the lock went to the bus the address no longer names";
  inhibitor.release();
  EXPECT_TRUE(eventually([&] { return second.inhibitors().empty(); }));
}

// A Unix socket that takes connections into its backlog and never reads or
// answers: a system bus that is wedged.
class SilentBus {
public:
  explicit SilentBus(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (fd_ < 0 || p.size() >= sizeof(addr.sun_path)) throw std::runtime_error("silent bus: no socket");
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("silent bus: cannot listen on " + p);
    }
    address_ = "unix:path=" + p;
  }
  ~SilentBus() {
    for (int c : callers_) ::close(c);
    ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  const std::string& address() const { return address_; }

  // True once someone has connected. Their connection is taken out of the
  // backlog and kept open, unread: to them nothing changes.
  bool called() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) callers_.push_back(c);
    }
    return !callers_.empty();
  }

private:
  int fd_;
  std::string address_;
  std::vector<int> callers_;
};

// A bus that never answers: release() leaves the thread inside the connection
// set-up, and the thread then ends by itself once both attempts have run into
// the connect limit (here shortened to 1.2 s, above release()'s 1 s wait).
TEST(SleepInhibitorWedgedBus, LeftThreadEndsByItself) {
  kb_test::CapturedLog log;
  kb_test::TempDir dir;
  SilentBus bus(dir / "system_bus_socket");
  kb_test::EnvOverride system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  kb_test::EnvOverride no_inhibit("KESTRUN_BROADCASTER_NO_INHIBIT", std::nullopt);
  inhibit::ConnectLimitForTesting limit(std::chrono::milliseconds(1200));

  inhibit::SleepInhibitor inhibitor;
  inhibitor.acquire();
  ASSERT_TRUE(eventually([&] { return bus.called(); }, std::chrono::seconds(30))) << "the thread never connected";
  inhibitor.release();
  EXPECT_TRUE(log.contains("sleep inhibitor thread still busy; detached", "debug")) << log.all_text();
  EXPECT_EQ(threads_named("sleep-inhibit"), 1) << "still connecting";

  EXPECT_TRUE(eventually([] { return threads_named("sleep-inhibit") == 0; })) << log.all_text();
  EXPECT_TRUE(log.contains("sleep inhibitor refused (no answer from the system bus within 1200 ms), trying idle only",
                           "debug"))
      << log.all_text();
  EXPECT_TRUE(
      log.contains("could not inhibit sleep (logind unavailable?): no answer from the system bus within 1200 ms",
                   "warning"))
      << log.all_text();
}

struct SwitchCase {
  const char* name;
  std::string value;
  bool off;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class SwitchedOff : public SleepInhibitorTest, public ::testing::WithParamInterface<SwitchCase> {};

// Any text switches the inhibitor off, the empty one included; a value that
// is not valid UTF-8 does not.
TEST_P(SwitchedOff, ByTheEnvironment) {
  const SwitchCase& c = GetParam();
  kb_test::EnvOverride off("KESTRUN_BROADCASTER_NO_INHIBIT", c.value);
  inhibit::SleepInhibitor inhibitor;
  inhibitor.release();  // nothing to release
  inhibitor.acquire();
  EXPECT_EQ(inhibitor.active(), !c.off);
  if (c.off) {
    // Nothing may happen in this time: a lock or a thread would show by then.
    // That they do show when the switch is not set is the last case's proof.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing may happen (see above)
    EXPECT_TRUE(logind.inhibitors().empty());
    EXPECT_EQ(threads_named("sleep-inhibit"), 0);
    inhibitor.release();
    EXPECT_TRUE(log.lines().empty()) << log.all_text();
  } else {
    EXPECT_TRUE(logged(kHeld, "info")) << log.all_text();
    EXPECT_EQ(logind.inhibitors().size(), 1u);
    inhibitor.release();
    EXPECT_TRUE(log.contains(kReleased, "info"));
  }
}

INSTANTIATE_TEST_SUITE_P(Inhibit, SwitchedOff,
                         ::testing::Values(SwitchCase{"empty", "", true}, SwitchCase{"zero", "0", true},
                                           SwitchCase{"not_utf8", "\xff", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SleepInhibitorTest, ReleaseWithoutAcquireDoesNothing) {
  inhibit::SleepInhibitor inhibitor;
  inhibitor.release();
  EXPECT_FALSE(inhibitor.active());
  EXPECT_TRUE(log.lines().empty()) << log.all_text();
}

}  // namespace
