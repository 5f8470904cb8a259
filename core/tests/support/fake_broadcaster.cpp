/*
 * Answers the core's operations from a script held in one Book, which the handles and the running
 * tasks share under a single mutex. Apart from role and busy, an operation first goes through
 * record, which notes the call and fixes its Plan: the scripted failure and the gate in force at
 * that moment. shutdown and snapshot stop there. An asynchronous operation carries the Plan into a
 * run_async task, a blocking one settles it on the caller's thread with settle_here; both wait at
 * the gate, count the call as finished, then fail or succeed.
 */
#include "support/fake_broadcaster.hpp"

#include "json/codec.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

namespace kb_test {

namespace kb = kestrun_broadcaster_core;
namespace api = kb::api;

namespace {

// A failure to be thrown, kept as a type of its own so that the variant tells it from a CoreError,
// which is returned.
struct Hard {
  std::string text;
};
using Outcome = std::variant<api::CoreError, Hard>;

std::string thread_name_now() {
  // Zero-filled, so the result is a terminated, empty string if the call writes nothing.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::string opt(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

// What the calls share: the script and the record. The tasks of the fake's
// run time hold it, never the run time itself.
struct Book {
  // Guards all the fields below. It is not recursive, so record, mark_finished and spawn must not
  // be called while it is held; the methods lock it in a scope of their own before or after those
  // calls.
  mutable std::mutex mutex;
  // At most one failure per operation; no entry means success. The transparent std::less<> lets a
  // string_view be looked up without building a string.
  std::map<std::string, Outcome, std::less<>> outcomes;
  // An operation has an entry only between hold and release.
  std::map<std::string, std::shared_ptr<kb::runtime::Event>, std::less<>> gates;
  std::vector<FakeBroadcaster::Call> calls;
  // Kept apart from `calls` because a held call is already recorded but not yet finished.
  std::map<std::string, std::size_t, std::less<>> finished;

  api::LoginOutcome login = api::LoginOutcome::logged_in(api::RadioRef{"radio-one", "Radio One"}, "device-1");
  std::vector<api::InputDeviceInfo> cached;
  std::vector<api::InputDeviceInfo> fresh;
  std::vector<api::ServerProfile> profiles;
  // While empty, save_profile hands back the profile it was given.
  std::optional<api::ServerProfile> saved;
  api::ConnectionTest test{true, std::nullopt, std::nullopt, std::nullopt, 0};
  api::Snapshot snapshot;
  // True while a MaintenanceHold is alive; the hold's deleter clears it.
  bool reserved = false;
};

// What one call is to do, fixed when it is made.
struct Plan {
  std::optional<Outcome> outcome;
  // Null when the operation is not held. Sharing ownership keeps the event alive for a waiting
  // call after release has taken it out of the map.
  std::shared_ptr<kb::runtime::Event> gate;
};

// Notes the call and reads its script under one lock, so once a test sees the call, its Plan is
// settled: a fail or hold made after that touches only later calls. The thread noted is the one
// that runs this function, so it has to be called from the operation itself and not from its task.
Plan record(Book& b, std::string_view op, std::vector<std::string> args) {
  std::lock_guard guard(b.mutex);
  b.calls.push_back(FakeBroadcaster::Call{std::string(op), std::move(args), std::this_thread::get_id(), thread_name_now()});
  Plan plan;
  if (auto it = b.outcomes.find(op); it != b.outcomes.end()) plan.outcome = it->second;
  if (auto it = b.gates.find(op); it != b.gates.end()) plan.gate = it->second;
  return plan;
}

void mark_finished(Book& b, std::string_view op) {
  std::lock_guard guard(b.mutex);
  ++b.finished[std::string(op)];
}

// A synchronous operation: waits at the gate on the caller's thread, then
// gives the scripted failure, if any.
std::optional<api::CoreError> settle_here(Book& b, std::string_view op, const Plan& plan) {
  // Waits without the mutex, since release needs it to find the gate. The caller's thread is
  // blocked here, so release has to come from another one.
  if (plan.gate) plan.gate->wait();
  // Counted before the outcome is looked at, so that a call that throws counts as well.
  mark_finished(b, op);
  if (!plan.outcome) return std::nullopt;
  if (auto* hard = std::get_if<Hard>(&*plan.outcome)) throw std::runtime_error(hard->text);
  return std::get<api::CoreError>(*plan.outcome);
}

// Takes its arguments by value because the coroutine outlives the call that made it; references to
// the caller's locals would dangle.
template <typename T>
asio::awaitable<kb::core::CoreResult<T>> run_async(std::shared_ptr<Book> b, std::string op, Plan plan,
                                                   kb::core::CoreResult<T> ok) {
  // Suspends the task instead of blocking the only worker, so other operations can run while this
  // one is held.
  if (plan.gate) co_await kb::runtime::async_wait(*plan.gate);
  mark_finished(*b, op);
  if (plan.outcome) {
    if (auto* hard = std::get_if<Hard>(&*plan.outcome)) throw std::runtime_error(hard->text);
    co_return kb::util::err(std::get<api::CoreError>(*plan.outcome));
  }
  co_return ok;
}

}  // namespace

// What a handle and its clones share. Tasks keep only `book` alive, so dropping the last handle is
// what ends the State and its run time.
struct FakeBroadcaster::State {
  explicit State(kb::runtime::Runtime runtime)
      : rt(std::move(runtime)),
        snapshot_tx(kb::runtime::watch(api::Snapshot{}).first),
        levels_tx(kb::runtime::watch(api::Levels{}).first) {}

  std::shared_ptr<Book> book = std::make_shared<Book>();
  kb::runtime::Runtime rt;
  kb::runtime::WatchSender<api::Snapshot> snapshot_tx;
  kb::runtime::WatchSender<api::Levels> levels_tx;
  // Atomic, as clones may be made and dropped on different threads.
  std::atomic<long> handles{0};

  template <typename T>
  CoreCall<T> spawn(std::string_view op, std::vector<std::string> args, CoreResult<T> ok) {
    // Recorded on the caller's thread before the task exists, so the call is visible as soon as
    // the operation returns. With "logout" held, logout() gives one recorded call at once, while
    // finished("logout") stays 0 until the release.
    Plan plan = record(*book, op, std::move(args));
    return CoreCall<T>(rt.handle().spawn(run_async<T>(book, std::string(op), std::move(plan), std::move(ok))));
  }
};

namespace {

kb::runtime::Runtime fake_runtime() {
  // One worker, so the fake's tasks never run in parallel with each other.
  auto rt = kb::runtime::Runtime::multi_thread(1, "fake-core");
  if (!rt) throw std::runtime_error("no run time for the fake core: " + rt.error());
  return std::move(rt).value();
}

}  // namespace

// The receivers subscribe to senders inside the State, which relies on `s_` being declared before
// them in the class.
FakeBroadcaster::FakeBroadcaster()
    : s_(std::make_shared<State>(fake_runtime())),
      snapshots_(s_->snapshot_tx.subscribe()),
      levels_(s_->levels_tx.subscribe()) {
  ++s_->handles;
}

// Shares the State and copies the receivers. The count goes up here too, so one fake with one
// clone gives handles() == 2.
FakeBroadcaster::FakeBroadcaster(const FakeBroadcaster& o)
    : BroadcasterApi(), s_(o.s_), snapshots_(o.snapshots_), levels_(o.levels_) {
  ++s_->handles;
}

FakeBroadcaster::~FakeBroadcaster() { --s_->handles; }

std::unique_ptr<kb::core::BroadcasterApi> FakeBroadcaster::clone() const {
  return std::make_unique<FakeBroadcaster>(*this);
}

// ---- script ----

void FakeBroadcaster::fail(std::string_view op, CoreError error) {
  // fail and fail_hard write to the same map, so the later of the two wins for an operation.
  std::lock_guard guard(s_->book->mutex);
  s_->book->outcomes.insert_or_assign(std::string(op), Outcome(std::move(error)));
}

void FakeBroadcaster::fail_hard(std::string_view op, std::string text) {
  std::lock_guard guard(s_->book->mutex);
  s_->book->outcomes.insert_or_assign(std::string(op), Outcome(Hard{std::move(text)}));
}

void FakeBroadcaster::succeed(std::string_view op) {
  std::lock_guard guard(s_->book->mutex);
  // Does nothing if no failure was scripted. A gate for the operation stays in place.
  if (auto it = s_->book->outcomes.find(op); it != s_->book->outcomes.end()) s_->book->outcomes.erase(it);
}

void FakeBroadcaster::set_login_outcome(api::LoginOutcome outcome) {
  std::lock_guard guard(s_->book->mutex);
  s_->book->login = std::move(outcome);
}

void FakeBroadcaster::set_devices(std::vector<api::InputDeviceInfo> cached, std::vector<api::InputDeviceInfo> fresh) {
  std::lock_guard guard(s_->book->mutex);
  s_->book->cached = std::move(cached);
  s_->book->fresh = std::move(fresh);
}

void FakeBroadcaster::set_profiles(std::vector<api::ServerProfile> profiles) {
  std::lock_guard guard(s_->book->mutex);
  s_->book->profiles = std::move(profiles);
}

void FakeBroadcaster::set_saved_profile(api::ServerProfile profile) {
  std::lock_guard guard(s_->book->mutex);
  s_->book->saved = std::move(profile);
}

void FakeBroadcaster::set_connection_test(api::ConnectionTest test) {
  std::lock_guard guard(s_->book->mutex);
  s_->book->test = std::move(test);
}

void FakeBroadcaster::set_snapshot(api::Snapshot snapshot) {
  // role(), busy() and the on-air check of reserve_maintenance read this snapshot too; receivers
  // see nothing of it until publish_snapshot.
  std::lock_guard guard(s_->book->mutex);
  s_->book->snapshot = std::move(snapshot);
}

void FakeBroadcaster::hold(std::string_view op) {
  std::lock_guard guard(s_->book->mutex);
  s_->book->gates.insert_or_assign(std::string(op), std::make_shared<kb::runtime::Event>());
}

void FakeBroadcaster::release(std::string_view op) {
  std::shared_ptr<kb::runtime::Event> gate;
  {
    std::lock_guard guard(s_->book->mutex);
    auto it = s_->book->gates.find(op);
    // Releasing an operation that is not held is allowed and does nothing.
    if (it == s_->book->gates.end()) return;
    gate = std::move(it->second);
    // Taken out of the map before it is set, so calls recorded from now on get no gate, while
    // those already waiting share this event and wake together.
    s_->book->gates.erase(it);
  }
  gate->set();
}

// ---- channels ----

void FakeBroadcaster::publish_snapshot(api::Snapshot snapshot) { s_->snapshot_tx.send(std::move(snapshot)); }
void FakeBroadcaster::publish_levels(api::Levels levels) { s_->levels_tx.send(std::move(levels)); }

// ---- record ----

std::vector<FakeBroadcaster::Call> FakeBroadcaster::calls() const {
  std::lock_guard guard(s_->book->mutex);
  return s_->book->calls;
}

std::vector<FakeBroadcaster::Call> FakeBroadcaster::calls_of(std::string_view op) const {
  std::vector<Call> out;
  // calls() returns a copy, so moving entries out of it leaves the record intact.
  for (auto& c : calls()) {
    if (c.op == op) out.push_back(std::move(c));
  }
  return out;
}

// Polls the record, so it waits for calls to be made, not to finish. The count is checked before
// the deadline: a zero limit still looks once, and more calls than `count` also satisfy it.
bool FakeBroadcaster::wait_for_calls(std::string_view op, std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (calls_of(op).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // poll interval
  }
  return true;
}

std::size_t FakeBroadcaster::finished(std::string_view op) const {
  std::lock_guard guard(s_->book->mutex);
  auto it = s_->book->finished.find(op);
  return it == s_->book->finished.end() ? 0 : it->second;
}

// Clears the record only; failures, gates and scripted answers stay. A call held at this moment
// still adds to `finished` when it is released, though its record is gone.
void FakeBroadcaster::clear_calls() {
  std::lock_guard guard(s_->book->mutex);
  s_->book->calls.clear();
  s_->book->finished.clear();
}

long FakeBroadcaster::handles() const { return s_->handles.load(); }

// ---- BroadcasterApi ----

void FakeBroadcaster::shutdown() { (void)record(*s_->book, "shutdown", {}); }

api::Snapshot FakeBroadcaster::snapshot() {
  (void)record(*s_->book, "snapshot", {});
  // Locked only after record has let go of the same mutex.
  std::lock_guard guard(s_->book->mutex);
  return s_->book->snapshot;
}

// Not recorded, so role() does not show up in calls().
api::Role FakeBroadcaster::role() {
  std::lock_guard guard(s_->book->mutex);
  return s_->book->snapshot.role;
}

FakeBroadcaster::CoreCall<api::LoginOutcome> FakeBroadcaster::login(std::string username, std::string password,
                                                                     std::optional<std::string> radio) const {
  // Copied out first because spawn locks the mutex again through record. The answer is therefore
  // fixed when the call is made: set_login_outcome during a hold does not change it.
  api::LoginOutcome outcome;
  {
    std::lock_guard guard(s_->book->mutex);
    outcome = s_->book->login;
  }
  return s_->spawn<api::LoginOutcome>("login", {std::move(username), std::move(password), opt(radio)},
                                      std::move(outcome));
}

FakeBroadcaster::CoreCall<void> FakeBroadcaster::logout() const { return s_->spawn<void>("logout", {}, {}); }

FakeBroadcaster::CoreCall<void> FakeBroadcaster::go_on_air() const { return s_->spawn<void>("go_on_air", {}, {}); }

// There is no result to carry an error, so a CoreError scripted with fail is dropped here;
// fail_hard still throws to the caller.
void FakeBroadcaster::local_stop() const {
  const Plan plan = record(*s_->book, "local_stop", {});
  (void)settle_here(*s_->book, "local_stop", plan);
}

FakeBroadcaster::CoreCall<void> FakeBroadcaster::set_gain_db(float gain_db) const {
  return s_->spawn<void>("set_gain_db", {fmt::format("{}", gain_db)}, {});
}

FakeBroadcaster::CoreCall<void> FakeBroadcaster::set_input_device(std::optional<std::string> device) const {
  return s_->spawn<void>("set_input_device", {opt(device)}, {});
}

FakeBroadcaster::CoreCall<void> FakeBroadcaster::set_channel(std::string slug) const {
  return s_->spawn<void>("set_channel", {std::move(slug)}, {});
}

std::vector<api::InputDeviceInfo> FakeBroadcaster::list_input_devices() const {
  const Plan plan = record(*s_->book, "list_input_devices", {});
  (void)settle_here(*s_->book, "list_input_devices", plan);
  // Read after the gate, unlike login's outcome, so devices set while the call is held are the
  // ones it returns.
  std::lock_guard guard(s_->book->mutex);
  return s_->book->cached;
}

std::vector<api::InputDeviceInfo> FakeBroadcaster::refresh_input_devices() const {
  const Plan plan = record(*s_->book, "refresh_input_devices", {});
  (void)settle_here(*s_->book, "refresh_input_devices", plan);
  std::lock_guard guard(s_->book->mutex);
  return s_->book->fresh;
}

FakeBroadcaster::CoreResult<void> FakeBroadcaster::set_loudness(bool enabled, float target_lufs) const {
  // set_loudness(true, -16.5f) is recorded as "true" and "-16.5".
  const Plan plan = record(*s_->book, "set_loudness", {enabled ? "true" : "false", fmt::format("{}", target_lufs)});
  if (auto e = settle_here(*s_->book, "set_loudness", plan)) return kb::util::err(std::move(*e));
  return {};
}

void FakeBroadcaster::set_manual_title(std::optional<std::string> title) const {
  const Plan plan = record(*s_->book, "set_manual_title", {opt(title)});
  (void)settle_here(*s_->book, "set_manual_title", plan);
}

void FakeBroadcaster::set_nowplaying_file(std::optional<std::string> path) const {
  const Plan plan = record(*s_->book, "set_nowplaying_file", {opt(path)});
  (void)settle_here(*s_->book, "set_nowplaying_file", plan);
}

FakeBroadcaster::CoreResult<void> FakeBroadcaster::set_mode(api::Mode mode) const {
  const Plan plan = record(*s_->book, "set_mode", {std::string(kb::json::enum_text(mode))});
  if (auto e = settle_here(*s_->book, "set_mode", plan)) return kb::util::err(std::move(*e));
  return {};
}

std::vector<api::ServerProfile> FakeBroadcaster::list_profiles() const {
  const Plan plan = record(*s_->book, "list_profiles", {});
  (void)settle_here(*s_->book, "list_profiles", plan);
  std::lock_guard guard(s_->book->mutex);
  return s_->book->profiles;
}

FakeBroadcaster::CoreResult<api::ServerProfile> FakeBroadcaster::save_profile(
    api::ServerProfile profile, std::optional<std::string> password) const {
  const Plan plan = record(*s_->book, "save_profile", {kb::json::to_text(profile), opt(password)});
  if (auto e = settle_here(*s_->book, "save_profile", plan)) return kb::util::err(std::move(*e));
  // The scripted answer is looked up after the gate and only on success; the password goes into
  // the record and nowhere else.
  std::lock_guard guard(s_->book->mutex);
  return s_->book->saved ? *s_->book->saved : profile;
}

FakeBroadcaster::CoreResult<void> FakeBroadcaster::delete_profile(const std::string& id) const {
  const Plan plan = record(*s_->book, "delete_profile", {id});
  if (auto e = settle_here(*s_->book, "delete_profile", plan)) return kb::util::err(std::move(*e));
  return {};
}

FakeBroadcaster::CoreCall<api::ConnectionTest> FakeBroadcaster::test_connection(
    api::ServerProfile profile, std::optional<std::string> password) const {
  // As in login, the result is copied before spawn takes the mutex and is fixed at the time of the
  // call.
  api::ConnectionTest test;
  {
    std::lock_guard guard(s_->book->mutex);
    test = s_->book->test;
  }
  return s_->spawn<api::ConnectionTest>("test_connection", {kb::json::to_text(profile), opt(password)},
                                        std::move(test));
}

bool FakeBroadcaster::busy() const {
  std::lock_guard guard(s_->book->mutex);
  return s_->book->snapshot.busy;
}

FakeBroadcaster::CoreResult<kb::core::MaintenanceHold> FakeBroadcaster::reserve_maintenance() const {
  const Plan plan = record(*s_->book, "reserve_maintenance", {});
  if (auto e = settle_here(*s_->book, "reserve_maintenance", plan)) return kb::util::err(std::move(*e));
  // One lock covers both checks and the assignment, so two callers cannot both get a hold. Busy is
  // checked first: with a hold alive as well, the answer is on_air.
  std::lock_guard guard(s_->book->mutex);
  if (s_->book->snapshot.busy) return kb::util::err(api::CoreError::on_air());
  if (s_->book->reserved) return kb::util::err(api::CoreError::maintenance());
  s_->book->reserved = true;
  // Weak, so that a hold does not keep the Book alive; one that outlives it just frees its int.
  std::weak_ptr<Book> weak = s_->book;
  // The int is a dummy that gives the deleter something to run on; the deleter does the release. A
  // second reserve gets maintenance while the first hold lives, and works again once it is
  // dropped.
  return kb::core::MaintenanceHold(new int(0), [weak](void* p) {
    delete static_cast<int*>(p);
    if (auto book = weak.lock()) {
      (void)record(*book, "release_maintenance", {});
      // Locked after record, which takes the same mutex itself.
      std::lock_guard relock(book->mutex);
      book->reserved = false;
    }
  });
}

}  // namespace kb_test
