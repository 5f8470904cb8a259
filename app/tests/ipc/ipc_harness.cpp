/*
 * Runs commands against a real headless application whose desktop is replaced by a recording fake.
 * A call goes through Harness::start, which parses the arguments, runs the dispatcher on the main
 * thread and returns a Pending; its wait then takes the answer from a oneshot channel, along with
 * the thread that delivered it. The fake desktop notes each request with its thread and returns
 * canned replies. One mutex guards its call list, open dialogs and autostart state, and another
 * guards the emitted events.
 */
#include "ipc_harness.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include "shell/shell.hpp"

#include <latch>
#include <stdexcept>

namespace ipc_test {

// Takes the mutex itself, and std::mutex is not recursive, so callers must record before they
// lock.
void FakeDesktop::record(std::string op, std::vector<std::string> args) {
  std::lock_guard guard(mutex_);
  calls_.push_back(Call{std::move(op), std::move(args), std::this_thread::get_id()});
}

std::vector<FakeDesktop::Call> FakeDesktop::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<FakeDesktop::Call> FakeDesktop::calls_of(std::string_view op) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void FakeDesktop::clear_calls() {
  std::lock_guard guard(mutex_);
  calls_.clear();
}

std::size_t FakeDesktop::open_dialogs() const {
  std::lock_guard guard(mutex_);
  return dialogs_.size();
}

std::optional<app::FileDialog> FakeDesktop::last_dialog() const {
  std::lock_guard guard(mutex_);
  return last_dialog_;
}

// Answers the oldest open dialog, or returns false when there is none.
bool FakeDesktop::answer_dialog(std::optional<std::string> path) {
  app::DialogAnswer answer;
  {
    std::lock_guard guard(mutex_);
    if (dialogs_.empty()) return false;
    answer = std::move(dialogs_.front().second);
    dialogs_.erase(dialogs_.begin());
  }
  // Called after the lock is released, since the answer may run code that comes back to this
  // object and would deadlock.
  answer(std::move(path));
  return true;
}

void FakeDesktop::drop_dialogs() {
  // Declared before the guard and so destroyed after it: the unused answers are let go with the
  // mutex already free.
  std::vector<std::pair<app::FileDialog, app::DialogAnswer>> dropped;
  std::lock_guard guard(mutex_);
  dropped.swap(dialogs_);
}

void FakeDesktop::set_autostart_failure(std::optional<std::string> text) {
  std::lock_guard guard(mutex_);
  autostart_failure_ = std::move(text);
}

void FakeDesktop::open_file_dialog(app::FileDialog dialog, app::DialogAnswer answer) {
  record("open_file_dialog", {dialog.title});
  std::lock_guard guard(mutex_);
  // Copied before the dialog is moved into the queue, and kept after that dialog has been
  // answered.
  last_dialog_ = dialog;
  dialogs_.emplace_back(std::move(dialog), std::move(answer));
}

kb::util::Result<bool, std::string> FakeDesktop::autostart_enabled() {
  record("autostart_enabled");
  std::lock_guard guard(mutex_);
  if (autostart_failure_) return kb::util::err(*autostart_failure_);
  return autostart_;
}

kb::util::Result<void, std::string> FakeDesktop::set_autostart(bool enabled) {
  record("set_autostart", {enabled ? "true" : "false"});
  std::lock_guard guard(mutex_);
  // A set failure leaves the old autostart value in place.
  if (autostart_failure_) return kb::util::err(*autostart_failure_);
  autostart_ = enabled;
  return {};
}

void FakeDesktop::request_quit(app::AppHandle&) { record("request_quit"); }

void FakeDesktop::relabel_tray(app::AppHandle& app) {
  // What the tray would show: the shell's labels as they are now.
  auto shell = app.state<app::shell::Shell>();
  record("relabel_tray", {shell ? shell->labels().show : "<no shell>"});
}

bool FakeDesktop::tray_created(const app::AppHandle&) {
  record("tray_created");
  return tray_created_.load();
}

bool FakeDesktop::telemetry_enabled() {
  record("telemetry_enabled");
  return telemetry_.load();
}

asio::awaitable<app::JsonResult> FakeDesktop::check_update(app::AppHandle&) {
  // An asio coroutine starts only when awaited, so the call is recorded then and not when the
  // awaitable is made.
  record("check_update");
  co_return std::string(R"({"version":"9.9.9","currentVersion":"1.0.0","notes":"n","date":null})");
}

asio::awaitable<app::JsonResult> FakeDesktop::install_update(app::AppHandle&,
                                                              std::shared_ptr<kb::core::BroadcasterApi> core) {
  record("install_update", {core ? "core" : "<no core>"});
  co_return std::string("null");
}

app::JsonResult FakeDesktop::get_release_notice(app::AppHandle&) {
  record("get_release_notice");
  return std::string(R"({"version":"2.0.0","currentVersion":"1.0.0","url":"u"})");
}

asio::awaitable<app::JsonResult> FakeDesktop::check_release(app::AppHandle&) {
  record("check_release");
  co_return std::string("null");
}

app::JsonResult FakeDesktop::open_release_page(app::AppHandle&, std::string url) {
  record("open_release_page", {url});
  return std::string("null");
}

app::JsonResult FakeDesktop::usage_stats_status(app::AppHandle&) {
  record("usage_stats_status");
  return std::string(R"({"available":true,"consent":null})");
}

app::JsonResult FakeDesktop::set_usage_stats(app::AppHandle&, bool consent) {
  record("set_usage_stats", {consent ? "true" : "false"});
  return std::string("null");
}

// Both ways of getting no answer give a failed Got with a telling text, so a comparison in a test
// fails instead of hanging. The channel carries one value, so wait once for each start.
Got Pending::wait(std::chrono::milliseconds limit) {
  if (!rx) return Got{{false, "not dispatched"}, {}};
  auto got = rx->recv_for(limit);
  if (!got) return Got{{false, "unanswered"}, {}};
  return std::move(got).value();
}

Harness::Harness(kb::api::CoreOptions options) : shell_(std::make_shared<app::shell::Shell>(std::move(options))) {
  auto started = app::HeadlessApp::start([this](std::string_view name, std::string payload) {
    std::lock_guard guard(emitted_mutex_);
    emitted_.push_back(Emitted{std::string(name), std::move(payload), std::this_thread::get_id()});
    return kb::util::Result<void, std::string>{};
  });
  if (!started) throw std::runtime_error("no headless application: " + started.error());
  app_ = std::move(started).value();
  app_->set_desktop(desktop_);
  app_->manage(shell_);
}

Harness::~Harness() {
  // A dialog left open would hold its command's blocking job.
  desktop_->drop_dialogs();
  // Ends the application while the other members still exist, as its event callback writes to
  // emitted_ through this.
  app_.reset();
}

Pending Harness::start(std::string_view name, std::string_view args) {
  Pending p;
  auto doc = kb::json::parse(args);
  EXPECT_TRUE(doc) << args;
  // Malformed arguments already count as a test failure; the empty object merely lets the call go
  // on.
  kb::json::Value value = doc ? doc->root() : kb::json::Value::object();
  auto [tx, rx] = kb::runtime::oneshot<Got>();
  auto sender = std::make_shared<kb::runtime::OneshotSender<Got>>(std::move(tx));
  p.rx.emplace(std::move(rx));
  // The lambda borrows p and value by reference, so it relies on run_on_main returning only once
  // it has run.
  app_->run_on_main([&] {
    app::ipc::Invocation inv{std::string(name), std::move(value),
                             app::ipc::Reply(app_->main_thread(), [sender](app::ipc::Answer a) {
                               (void)sender->send(Got{std::move(a), std::this_thread::get_id()});
                             })};
    p.handled = app::ipc::command_dispatcher(*app_, inv);
    // Read in the same main-thread job as the dispatcher, so an answer posted to the main thread
    // for later can't yet have arrived and counts as not inside.
    p.answered_inside = p.rx->is_ready();
    if (!p.handled) inv.reply.reject(app::ipc::command_not_found(inv.name));
  });
  return p;
}

Got Harness::invoke(std::string_view name, std::string_view args) { return start(name, args).wait(); }

std::set<std::thread::id> Harness::worker_ids() {
  // The latch holds the first worker until the second arrives, so one thread can't run both jobs
  // and the set gets two ids. It needs two free workers, or the joins would never return.
  std::latch both(2);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  auto one = [&] {
    {
      // Released before the latch wait; holding it there would keep the other job from ever
      // arriving.
      std::lock_guard guard(mutex);
      ids.insert(std::this_thread::get_id());
    }
    both.arrive_and_wait();
  };
  auto a = app_->runtime().spawn(one);
  auto b = app_->runtime().spawn(one);
  (void)a.join();
  (void)b.join();
  return ids;
}

std::vector<Emitted> Harness::emitted() const {
  std::lock_guard guard(emitted_mutex_);
  return emitted_;
}

}  // namespace ipc_test
