#include "secrets/keyring.hpp"

#include "util/thread.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kestrun_broadcaster_core::secrets {
namespace {

// A one-shot channel from the "keychain" thread to the waiting caller. Both
// sides hold it, so a caller that gave up leaves it to the thread.
template <typename T>
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // the thread ended, with or without a value

  void send(T v) {
    std::lock_guard guard(mutex);
    value = std::move(v);
    cv.notify_all();
  }
  void close() {
    std::lock_guard guard(mutex);
    closed = true;
    cv.notify_all();
  }
};

template <typename T, typename Call>
std::optional<T> bounded(std::chrono::milliseconds limit, Call call) {
  auto outcome = std::make_shared<Outcome<T>>();
  auto thread = util::spawn("keychain", [outcome, call = std::move(call)]() mutable {
    // Closes the channel however the call ends, so the caller stops waiting
    // at once when the thread dies without an outcome.
    struct Closer {
      Outcome<T>& o;
      ~Closer() { o.close(); }
    } closer{*outcome};
    outcome->send(call());
  });
  if (!thread) return std::nullopt;  // no thread, no answer
  std::unique_lock guard(outcome->mutex);
  outcome->cv.wait_for(guard, limit, [&] { return outcome->value.has_value() || outcome->closed; });
  if (!outcome->value) return std::nullopt;
  return std::move(outcome->value);
}

}  // namespace

BoundedKeyring::BoundedKeyring(std::shared_ptr<Keyring> inner, std::chrono::milliseconds limit)
    : inner_(std::move(inner)), limit_(limit) {}

std::optional<KrResult> BoundedKeyring::get(const std::string& account) const {
  return bounded<KrResult>(limit_, [inner = inner_, account] { return inner->get(account); });
}

std::optional<KrDone> BoundedKeyring::set(const std::string& account, const std::string& secret) const {
  return bounded<KrDone>(limit_,
                         [inner = inner_, account, secret] { return inner->set(account, secret); });
}

std::optional<KrDone> BoundedKeyring::remove(const std::string& account) const {
  return bounded<KrDone>(limit_, [inner = inner_, account] { return inner->remove(account); });
}

}  // namespace kestrun_broadcaster_core::secrets
