// Now-playing titles pushed to icecast2 and to scripted servers that take the
// source but refuse title updates.

#include "core/titles.hpp"
#include "core/titles_testing.hpp"
#include "support/core_fixture.hpp"
#include "secrets/secret_store.hpp"
#include "support/fake_backend.hpp"
#include "support/icecast_server.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kb_core_test {
namespace {

using kb::api::ServerKind;
using kb::api::ServerProfile;

ServerProfile profile(std::string id, ServerKind kind, std::uint16_t port, std::string mount) {
  ServerProfile p;
  p.id = std::move(id);
  p.name = p.id;
  p.kind = kind;
  p.host = "127.0.0.1";
  p.port = port;
  p.mount = std::move(mount);
  return p;
}

std::string status_json(const kb_test::IcecastServer& server) {
  httplib::Client client("127.0.0.1", server.plain_port());
  auto reply = client.Get("/status-json.xsl");
  return reply && reply->status == 200 ? reply->body : std::string();
}

// How many lines of `log` hold `text`.
std::size_t count_lines(const kb_test::CapturedLog& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

int listen_at(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on port " + std::to_string(port));
  }
  return fd;
}

// Accepts any number of connections at once: source logins (Icecast, or a
// SHOUTcast password line on the port after the listener port) are taken and
// held, title updates counted and answered with `title_reply`: held ones only
// once `answer_titles` is called.
class RefusingServer {
public:
  RefusingServer(std::string title_reply, bool shoutcast, bool held = false)
      : reply_(std::move(title_reply)), held_(held) {
    port_ = shoutcast ? kb_test::free_port_pair() : kb_test::free_port();
    listeners_.push_back(listen_at(port_));
    if (shoutcast) listeners_.push_back(listen_at(static_cast<std::uint16_t>(port_ + 1)));
    acceptor_ = std::thread([this] {
      std::vector<pollfd> polls;
      for (const int fd : listeners_) polls.push_back(pollfd{fd, POLLIN, 0});
      while (!stop_.load()) {
        if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
        for (const auto& p : polls) {
          if ((p.revents & POLLIN) == 0) continue;
          const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          std::lock_guard<std::mutex> guard(mutex_);
          fds_.push_back(fd);
          handlers_.emplace_back([this, fd] { serve(fd); });
        }
      }
    });
  }
  ~RefusingServer() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    answer_.notify_all();
    acceptor_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : handlers_) t.join();
    for (const int fd : fds_) ::close(fd);
    for (const int fd : listeners_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  int title_requests() const { return titles_.load(); }
  void answer_titles() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    answer_.notify_all();
  }

private:
  void serve(int fd) {
    const std::string head = kb_test::read_until(fd, "\r\n");
    const bool whole_head = head.find("\r\n\r\n") != std::string::npos;
    if (head.starts_with("GET ")) {
      if (!whole_head) kb_test::read_until(fd, "\r\n\r\n");
      ++titles_;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        answer_.wait(lock, [this] { return !held_ || stop_.load(); });
      }
      kb_test::send_all(fd, reply_);
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (head.starts_with("PUT ") || head.starts_with("SOURCE ")) {
      if (!whole_head) kb_test::read_until(fd, "\r\n\r\n");
      kb_test::send_all(fd, "HTTP/1.1 200 OK\r\nServer: Refuser/1\r\n\r\n");
    } else {
      kb_test::send_all(fd, "OK2\r\nicy-caps:11\r\n\r\n");
    }
    char buf[4096];
    while (!stop_.load() && ::read(fd, buf, sizeof buf) > 0) {
    }
  }

  std::string reply_;
  bool held_ = false;  // guarded by mutex_
  std::condition_variable answer_;
  std::uint16_t port_ = 0;
  std::vector<int> listeners_;
  std::atomic<bool> stop_{false};
  std::atomic<int> titles_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

class TitlesTest : public CoreTest {
protected:
  // Stand-alone mode with these profiles on air, every output connected.
  void on_air(const std::vector<std::pair<ServerProfile, std::string>>& profiles) {
    auto& b = *broadcaster_;
    ASSERT_TRUE(b.set_mode(kb::api::Mode::Standalone));
    for (const auto& [p, password] : profiles) {
      auto saved = b.save_profile(p, password);
      ASSERT_TRUE(saved) << saved.error().display();
    }
    auto started = b.go_on_air().wait();
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(kb_test::eventually([&] {
      const auto snap = b.snapshot();
      if (snap.sinks.size() != profiles.size()) return false;
      for (const auto& s : snap.sinks) {
        if (s.state != kb::api::SinkState::Connected) return false;
      }
      return true;
    }));
  }

  // Waits until a title is remembered as sent and a refusal holds its output
  // back, with every push started answered: an answer still to come (a
  // failure after a stop, say) would change the memory under the checks that
  // follow. The count is read under the state lock, where pushes take their
  // slots.
  bool answered_with_memory(const kb::core::ScopedTitlePushCountForTesting& pushes) {
    return kb_test::eventually([&] {
      auto st = core().state.lock();
      return pushes.unanswered() == 0 && !st->last_titles.empty() && !st->push_backoff.empty();
    });
  }
};

TEST_F(TitlesTest, AManualTitleReachesEveryOutputAndTheFileTitleReturnsWhenItIsCleared) {
  kb_test::IcecastServer server;
  auto& b = start();
  kb_test::CapturedLog log;
  on_air({{profile("ice", ServerKind::Icecast, server.plain_port(), "/live"), "hackme"},
          {profile("shout", ServerKind::Shoutcast1, server.shoutcast_port(), ""), "hackme"}});

  // A file title first (UTF-16 LE with a byte-order mark).
  const auto file = dir_.path() / "nowplaying.txt";
  const std::u16string text = u"File Song \u00e9t\u00e9\n";
  std::string bytes = "\xff\xfe";
  for (const char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xff));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  kb_test::write_file(file, bytes);
  b.set_nowplaying_file(file.string());
  EXPECT_TRUE(kb_test::eventually([&] { return status_json(server).find("File Song \u00e9t\u00e9") != std::string::npos; }))
      << status_json(server);

  // The manual title wins on both outputs: intact on the Icecast one, which
  // sends the charset; ASCII on the SHOUTcast one, read there as Latin-1.
  b.set_manual_title(std::string("Caf\u00e9 Nights"));
  EXPECT_TRUE(kb_test::eventually([&] { return status_json(server).find("Caf\u00e9 Nights") != std::string::npos; },
                                  std::chrono::seconds(2)))
      << status_json(server);
  EXPECT_TRUE(log.contains("title title=\"Caf\u00e9 Nights\" source=manual", "info")) << log.all_text();
  b.set_manual_title(std::string("Plain Title"));
  EXPECT_TRUE(kb_test::eventually(
      [&] {
        const auto json = status_json(server);
        std::size_t n = 0;
        for (auto at = json.find("Plain Title"); at != std::string::npos; at = json.find("Plain Title", at + 1)) ++n;
        return n == 2;
      },
      std::chrono::seconds(2)))
      << status_json(server);

  // Blanks store none: the file's title is back.
  b.set_manual_title(std::string("  \t "));
  {
    auto st = core().state.lock();
    EXPECT_FALSE(st->persisted.manual_title);
  }
  EXPECT_TRUE(kb_test::eventually([&] { return status_json(server).find("File Song") != std::string::npos; }))
      << status_json(server);

  // Nothing secret in the log.
  const auto all = log.all_text();
  EXPECT_EQ(all.find("hackme"), std::string::npos);
  EXPECT_EQ(all.find("admin"), std::string::npos);
  EXPECT_EQ(all.find("Basic "), std::string::npos);
}

TEST_F(TitlesTest, ARefusedUpdateIsRetriedWhileTheOtherOutputsGetTheirTitles) {
  kb::core::ScopedTitleRetryForTesting pause(std::chrono::milliseconds(400));
  kb_test::IcecastServer server;
  RefusingServer refusing("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false);
  auto& b = start();
  kb_test::CapturedLog log;
  on_air({{profile("good", ServerKind::Icecast, server.plain_port(), "/live"), "hackme"},
          {profile("bad", ServerKind::Icecast, refusing.port(), "/live"), "s3cret"}});
  b.set_manual_title(std::string("Retry Song"));
  EXPECT_TRUE(kb_test::eventually([&] { return status_json(server).find("Retry Song") != std::string::npos; }));
  EXPECT_TRUE(kb_test::eventually([&] { return refusing.title_requests() >= 3; }));
  EXPECT_TRUE(log.contains("metadata update: HTTP 401", "warning")) << log.all_text();
  const auto all = log.all_text();
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_EQ(all.find("admin/metadata"), std::string::npos);
  // The good output got its title once only.
  EXPECT_EQ(count_lines(log, "title sent mount=/live target=good"), 1u);
}

TEST_F(TitlesTest, AShoutcastReplyHoldingAZeroReturnCountsAsRefused) {
  kb::core::ScopedTitleRetryForTesting pause(std::chrono::milliseconds(400));
  RefusingServer refusing("HTTP/1.0 200 OK\r\n\r\n<resp><return>0</return></resp>", true);
  auto& b = start();
  kb_test::CapturedLog log;
  ServerProfile p = profile("sc", ServerKind::Shoutcast1, refusing.port(), "");
  on_air({{p, "pw"}});
  b.set_manual_title(std::string("Zero"));
  EXPECT_TRUE(kb_test::eventually([&] { return log.contains("metadata update refused by the server", "warning"); }))
      << log.all_text();
}

TEST_F(TitlesTest, AReconnectedOutputGetsTheTitleAgainAndAClearedTitleGoesOnlyWhereOneWasSent) {
  kb_test::IcecastServer server;
  auto& b = start();
  kb_test::CapturedLog log;
  on_air({{profile("ice", ServerKind::Icecast, server.plain_port(), "/live"), "hackme"}});
  // No title yet: nothing is sent to a connection that never had one.
  // Nothing may happen in this time (several passes of the title loop); that
  // a title does go out is shown right after.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // nothing may happen (see above)
  EXPECT_EQ(count_lines(log, "title sent"), 0u);

  b.set_manual_title(std::string("Again"));
  ASSERT_TRUE(kb_test::eventually([&] { return status_json(server).find("Again") != std::string::npos; }));
  // Nothing may happen in this time: a second push of the same title would
  // be logged by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // nothing may happen (see above)
  EXPECT_EQ(count_lines(log, "title sent"), 1u);

  server.stop();
  server.start();
  ASSERT_TRUE(kb_test::eventually([&] { return status_json(server).find("Again") != std::string::npos; },
                                  std::chrono::seconds(15)))
      << status_json(server);
  EXPECT_EQ(count_lines(log, "title sent"), 2u);

  b.set_manual_title(std::nullopt);
  EXPECT_TRUE(kb_test::eventually([&] { return count_lines(log, "title sent") == 3; }));
  EXPECT_TRUE(kb_test::eventually([&] { return status_json(server).find("Again") == std::string::npos; }))
      << status_json(server);
}

TEST_F(TitlesTest, TheProgrammeIsTheTitleOnlyWithItsFallbackOnOrWithoutAConfiguration) {
  auto& b = start();
  (void)b;
  auto title = [&] {
    auto st = core().state.lock();
    return std::make_pair(st->title.current, st->title.source);
  };
  {
    auto st = core().state.lock();
    st->programme = std::string("Morning Show");
  }
  EXPECT_TRUE(kb_test::eventually([&] {
    return title() == std::make_pair(std::optional<std::string>("Morning Show"), kb::api::TitleSource::Programme);
  }));
  {
    auto st = core().state.lock();
    kb::backend::DeviceConfig config;
    config.metadata.programme_fallback = false;
    st->persisted.config = config;
  }
  EXPECT_TRUE(kb_test::eventually([&] {
    return title() == std::make_pair(std::optional<std::string>(), kb::api::TitleSource::None);
  }));
  {
    auto st = core().state.lock();
    st->persisted.config->metadata.programme_fallback = true;
  }
  EXPECT_TRUE(kb_test::eventually([&] { return title().second == kb::api::TitleSource::Programme; }));
}

TEST_F(TitlesTest, AHeartbeatsProgrammeIsTheTitleOnlyWithItsFallbackOnOrWithoutAConfiguration) {
  struct Case {
    const char* name;
    std::optional<bool> fallback;  // none: the configuration cannot be fetched
    bool used;
  };
  const Case cases[] = {{"fallback on", true, true}, {"fallback off", false, false}, {"no configuration", {}, true}};
  const std::string programme = "Morning Show";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kb_test::FakeBackend fake;
    kb::backend::DeviceConfig config;
    config.radio = {"kestrun-fm", "Kestrun FM"};
    config.source = {"source", "src-pw"};
    config.channel = kb::api::ChannelRef{"main", "Main"};
    config.channels = {*config.channel};
    config.metadata.programme_fallback = c.fallback.value_or(true);
    fake.set_radio(kb_test::FakeRadio{config, 1.0, programme});
    if (!c.fallback) fake.script("config/", kb_test::ScriptedReply{503, "", "text/plain"});
    fake.add_device("tok-titles", "dev-a");
    auto state = quiet_state();
    state.mode = kb::api::Mode::Kestrun;
    state.device_id = "dev-a";
    state.backend_url = fake.url();
    state.radio = kb::api::RadioRef{"kestrun-fm", "Kestrun FM"};
    write_state(state);
    store_secret(kb::secrets::kDeviceToken, "tok-titles");
    auto opts = options();
    opts.backend_url = fake.url();
    start(opts);

    auto title = [&] {
      auto st = core().state.lock();
      return std::make_pair(st->title.current, st->title.source);
    };
    ASSERT_TRUE(kb_test::eventually([&] { return core().state.lock()->programme == programme; }));
    EXPECT_EQ(core().state.lock()->persisted.config.has_value(), c.fallback.has_value());
    if (c.used) {
      EXPECT_TRUE(kb_test::eventually([&] {
        return title() == std::make_pair(std::optional<std::string>(programme), kb::api::TitleSource::Programme);
      })) << title().first.value_or("(none)");
    } else {
      // Several passes of the title loop see the programme and keep no title.
      // Nothing may happen in this time; the cases that use the programme
      // show that a title does come from it.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));  // nothing may happen (see above)
      EXPECT_EQ(title(), std::make_pair(std::optional<std::string>(), kb::api::TitleSource::None));
    }
    broadcaster_->shutdown();
    broadcaster_.reset();
    ASSERT_TRUE(kb_test::eventually([] { return count_threads_named("kestrun-core") == 0; }, kCoreThreadsEnd));
  }
}

TEST_F(TitlesTest, AModeChangeForgetsWhatWasSentAndTheProgramme) {
  kb::core::ScopedTitlePushCountForTesting pushes;
  kb_test::IcecastServer server;
  RefusingServer refusing("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false);
  auto& b = start();
  on_air({{profile("good", ServerKind::Icecast, server.plain_port(), "/live"), "hackme"},
          {profile("bad", ServerKind::Icecast, refusing.port(), "/live"), "s3cret"}});
  b.set_manual_title(std::string("Before"));
  ASSERT_TRUE(answered_with_memory(pushes));
  // Off air, the title memory stays until something changes.
  b.local_stop();
  {
    auto st = core().state.lock();
    st->programme = std::string("Old Show");
    EXPECT_FALSE(st->last_titles.empty());
  }
  ASSERT_TRUE(b.set_mode(kb::api::Mode::Kestrun));
  auto st = core().state.lock();
  EXPECT_TRUE(st->last_titles.empty());
  EXPECT_TRUE(st->push_backoff.empty());
  EXPECT_FALSE(st->programme);
}

TEST_F(TitlesTest, APushAnsweredAfterAStopCountsUntilItsAnswerIsInTheMemory) {
  kb::core::ScopedTitlePushCountForTesting pushes;
  RefusingServer refusing("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, /*held=*/true);
  auto& b = start();
  on_air({{profile("held", ServerKind::Icecast, refusing.port(), "/live"), "s3cret"}});
  b.set_manual_title(std::string("Late"));
  ASSERT_TRUE(kb_test::eventually([&] { return refusing.title_requests() == 1; }));
  {
    auto st = core().state.lock();
    EXPECT_EQ(pushes.unanswered(), 1u);
    EXPECT_EQ(st->last_titles.size(), 1u);
    EXPECT_TRUE(st->push_backoff.empty());
  }
  b.local_stop();
  refusing.answer_titles();
  ASSERT_TRUE(kb_test::eventually([&] { return pushes.unanswered() == 0; }));
  // The refusal came in after the stop and is in the memory by now: the
  // title no longer counts as sent, and the output waits out its pause.
  auto st = core().state.lock();
  EXPECT_TRUE(st->last_titles.empty());
  EXPECT_EQ(st->push_backoff.count("held"), 1u);
}

TEST_F(TitlesTest, ALogOutForgetsWhatWasSentAndTheProgramme) {
  kb::core::ScopedTitlePushCountForTesting pushes;
  kb_test::IcecastServer server;
  RefusingServer refusing("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false);
  kb_test::FakeBackend fake;
  kb::backend::DeviceConfig config;
  config.radio = {"kestrun-fm", "Kestrun FM"};
  config.source = {"source", "hackme"};
  config.channel = kb::api::ChannelRef{"main", "Main"};
  config.channels = {*config.channel};
  config.streams = {kb::backend::StreamWire{1, "main", "/main.mp3", 128, "mp3", true}};
  config.targets = {kb::api::TargetInfo{"ice", "127.0.0.1", server.plain_port(), false},
                    kb::api::TargetInfo{"refusing", "127.0.0.1", refusing.port(), false}};
  // The programme is the title: the heartbeat brings it.
  fake.set_radio(kb_test::FakeRadio{config, 1.0, std::string("Morning Show")});
  fake.add_device("tok-titles", "dev-a");
  auto state = quiet_state();
  state.mode = kb::api::Mode::Kestrun;
  state.device_id = "dev-a";
  state.backend_url = fake.url();
  state.radio = kb::api::RadioRef{"kestrun-fm", "Kestrun FM"};
  write_state(state);
  store_secret(kb::secrets::kDeviceToken, "tok-titles");
  auto opts = options();
  opts.backend_url = fake.url();
  auto& b = start(opts);
  ASSERT_TRUE(kb_test::eventually([&] { return core().state.lock()->programme.has_value(); }));
  ASSERT_TRUE(b.go_on_air().wait());
  EXPECT_TRUE(kb_test::eventually([&] { return status_json(server).find("Morning Show") != std::string::npos; },
                                  std::chrono::seconds(10)))
      << status_json(server);
  ASSERT_TRUE(answered_with_memory(pushes));
  // Off air, the title memory stays until something changes.
  b.local_stop();
  EXPECT_FALSE(core().state.lock()->last_titles.empty());
  auto out = b.logout().wait();
  ASSERT_TRUE(out) << out.error().display();
  auto st = core().state.lock();
  EXPECT_TRUE(st->last_titles.empty());
  EXPECT_TRUE(st->push_backoff.empty());
  EXPECT_FALSE(st->programme);
}

}  // namespace
}  // namespace kb_core_test
