#include "secrets/keyring.hpp"

#include "runtime/oneshot.hpp"
#include "util/thread.hpp"

#include <memory>
#include <utility>

namespace kestrun_broadcaster_core::secrets {
namespace {

// Runs the call on its own "keychain" thread, which owns the sending side of a
// one-shot reply. A caller that gave up drops its receiving side and leaves
// the thread to finish alone; a thread that ends without an answer (the call
// threw) drops the sender, which ends the caller's wait at once.
template <typename T, typename Call>
std::optional<T> bounded(std::chrono::milliseconds limit, Call call) {
  auto [tx, rx] = runtime::oneshot<T>();
  // Shared only because a thread body must be copyable; the thread takes it.
  auto shared_tx = std::make_shared<runtime::OneshotSender<T>>(std::move(tx));
  auto thread = util::spawn("keychain", [shared_tx, call = std::move(call)]() mutable {
    runtime::OneshotSender<T> reply = std::move(*shared_tx);
    (void)reply.send(call());  // fails only when the caller gave up: the answer is dropped
  });
  if (!thread) return std::nullopt;  // no thread, no answer
  auto answer = rx.recv_for(limit);
  if (!answer) return std::nullopt;
  return std::move(*answer);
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
