/*
 * Runs commands on the headless application's main thread and brings each answer back with the id
 * of the thread that delivered it. `start` dispatches and returns a `Pending`; the reply's
 * callback feeds its one-shot receiver, on which `wait` blocks. Emitted events are copied into a
 * list under a mutex, as they may come from other threads than the test's.
 */
#include "ipc_harness.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>

namespace ipc_test {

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
  app_->manage(shell_);
}

// Members go in reverse order of declaration, so the event list and its mutex would die before the
// application whose callback uses them; the application is therefore ended first.
Harness::~Harness() { app_.reset(); }

Pending Harness::start(std::string_view name, std::string_view args) {
  Pending p;
  auto doc = kb::json::parse(args);
  EXPECT_TRUE(doc) << args;
  kb::json::Value value = doc ? doc->root() : kb::json::Value::object();
  auto [tx, rx] = kb::runtime::oneshot<Got>();
  auto sender = std::make_shared<kb::runtime::OneshotSender<Got>>(std::move(tx));
  p.rx.emplace(std::move(rx));
  // Captures locals by reference, so it relies on `run_on_main` returning only after the lambda
  // has run.
  app_->run_on_main([&] {
    app::ipc::Invocation inv{std::string(name), std::move(value),
                             app::ipc::Reply(app_->main_thread(), [sender](app::ipc::Answer a) {
                               (void)sender->send(Got{std::move(a), std::this_thread::get_id()});
                             })};
    p.handled = app::command_dispatcher(*app_, inv);
    // Sampled before the rejection below, so an unknown command leaves this false.
    p.answered_inside = p.rx->is_ready();
    if (!p.handled) inv.reply.reject(app::command_not_found(inv.name));
  });
  return p;
}

Got Harness::invoke(std::string_view name, std::string_view args) { return start(name, args).wait(); }

std::set<std::thread::id> Harness::worker_ids() {
  // Each task holds its worker until the other has arrived, so one worker cannot run both; with
  // fewer than two free workers this would not return.
  std::latch both(2);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  auto one = [&] {
    {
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
