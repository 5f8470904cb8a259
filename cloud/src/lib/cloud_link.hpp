#pragma once
// The cloud link as the rest of the program sees it: a cheap handle
// (`CloudLink`) on the link's own thread "cloud-link", the requests that
// travel to that thread (`Msg`), and the link's only view of the core
// (`Device`).
//
// A handle is copied freely: every copy holds another sending end of the one
// request queue, a receiver of its own on the status channel and the one
// shared stop sender. The link thread runs until the last copy is gone (the
// queue and the stop channel then close); after that `status` keeps
// answering the last published status and every request answers "stopped".
//
// Thread rules: `status`, `link_start` and `ask` may be called from any
// thread, on any copy; a single copy is used by one thread at a time.

#include "api/options.hpp"
#include "payload/payload.hpp"
#include "records/config.hpp"
#include "records/status.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrun_broadcaster_core::core {
class BroadcasterApi;
}

namespace kestrun_broadcaster_cloud {

// What a request to the link answers: the status after its step, or the error.
using LinkReply = kestrun_broadcaster_core::util::Result<CloudStatus, CloudError>;

// A request to the link thread. Every request this program sends carries a
// reply; the link answers it after handling the request.
struct Msg {
  enum class Kind : std::uint8_t { LinkStart, LinkCancel, Unlink };
  Kind kind = Kind::LinkStart;
  std::optional<kestrun_broadcaster_core::runtime::OneshotSender<LinkReply>> reply;
};

// The link's only view of the core. Called on the link thread (and once on
// the thread that starts the link); an implementation must be shareable
// between threads.
class Device {
public:
  virtual ~Device() = default;
  // The latest published snapshot as a JSON value (null when it cannot be
  // written); never waits and marks nothing seen.
  virtual payload::Json snapshot() = 0;
  // The latest meter levels, the same way.
  virtual payload::Json levels() = 0;
  // The core's go-on-air. Nothing starts until the result is awaited; the
  // work then runs on the core's own run time, and a waiter that stops
  // waiting leaves it running to its end. The error is the core error's
  // compact JSON text.
  virtual asio::awaitable<kestrun_broadcaster_core::util::Result<void, std::string>> go_on_air() = 0;
  // The core's local stop, on the calling thread; returns when done.
  virtual void local_stop() = 0;
};

class CloudLink {
public:
  // Wraps the core's handle as the `Device`, takes the settings from the
  // options and the environment, then `start_with`.
  static kestrun_broadcaster_core::util::Result<CloudLink, std::string> start(
      std::shared_ptr<kestrun_broadcaster_core::core::BroadcasterApi> core,
      const kestrun_broadcaster_core::api::CoreOptions& options);
  // Builds the link engine on the calling thread (reading "cloud.json", the
  // token and one snapshot, publishing the first status), then starts the
  // detached thread "cloud-link". Fails with the cloud client's text, or
  // "cloud link thread: {}" when no thread can be started.
  static kestrun_broadcaster_core::util::Result<CloudLink, std::string> start_with(std::shared_ptr<Device> device,
                                                                                   CloudConfig config);

  // The status last published; never waits, never fails, marks nothing seen.
  CloudStatus status() const;
  // Another receiver of the status channel (for a forwarder), with this
  // handle's mark of what it has seen.
  kestrun_broadcaster_core::runtime::WatchReceiver<CloudStatus> status_receiver() const { return status_rx_; }

  // `ask` with `Msg::Kind::LinkStart`.
  asio::awaitable<LinkReply> link_start() const;
  // Sends a request and awaits its answer on the caller's run time; "stopped"
  // when the request is not delivered or the link drops it unanswered.
  asio::awaitable<LinkReply> ask(Msg::Kind kind) const;

private:
  // The stop channel's only sender outside the link: tests
  // (lib/cloud_link_testing.hpp).
  friend void send_stop_for_testing(const CloudLink& link, bool value);

  CloudLink(kestrun_broadcaster_core::runtime::Sender<Msg> tx,
            kestrun_broadcaster_core::runtime::WatchReceiver<CloudStatus> status_rx,
            std::shared_ptr<kestrun_broadcaster_core::runtime::WatchSender<bool>> stop)
      : tx_(std::move(tx)), status_rx_(std::move(status_rx)), stop_(std::move(stop)) {}

  kestrun_broadcaster_core::runtime::Sender<Msg> tx_;
  kestrun_broadcaster_core::runtime::WatchReceiver<CloudStatus> status_rx_;
  // Shared by every copy: the link stops when the last copy drops it.
  std::shared_ptr<kestrun_broadcaster_core::runtime::WatchSender<bool>> stop_;
};

}  // namespace kestrun_broadcaster_cloud
