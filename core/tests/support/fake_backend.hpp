#pragma once
// A fake radio backend for the client's tests: an HTTPS server on 127.0.0.1
// with a certificate of the throw-away CA (or plain HTTP, to sit behind a TLS
// front such as nghttpx), answering each endpoint with a scripted reply and
// recording every request it gets and every ALPN list a client hello offered.
// With `set_radio` it also plays a small stateful radio behind the device
// endpoints (config, heartbeat, go-on-air, desired): device tokens, one radio
// with its streams and targets, a desired revision per device and a handover
// model; scripted failures, delays and held-back replies per endpoint. Users
// added with `add_user` log in ("login/"), which registers a new device; a
// device logs out ("logout/") and changes its channel ("channel/").
// The cloud dashboard API's tests use the same server: its endpoints sit under
// "cloud/" (`FakeBackend::cloud`).

#include "backend/records.hpp"
#include "backend/records_reply.hpp"
#include "backend/records_request.hpp"
#include "support/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, as received
  // When the server had read it: the server's own record of request times,
  // however late a test thread gets to look.
  std::chrono::steady_clock::time_point received_at{};

  // The value of the first header with this name (lower case); none if absent.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the reply head goes out
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the reply
  // When set: the head and the first half of the body go out, the rest this
  // much later.
  std::chrono::milliseconds body_stall{0};
};

// The radio the fake plays. `config` is served with its source password;
// `config_version` moves on with every `update_config`.
struct FakeRadio {
  kestrun_broadcaster_core::backend::DeviceConfig config;
  std::optional<double> next_heartbeat_s;
  // What is on air now, sent with every heartbeat reply.
  std::optional<std::string> programme = std::nullopt;
};

// One device the radio knows, by its bearer token.
struct FakeDevice {
  std::string id;
  std::uint64_t desired_rev = 0;
  kestrun_broadcaster_core::backend::Desired desired;
  std::vector<kestrun_broadcaster_core::backend::Command> commands;  // sent with every heartbeat reply
  std::optional<kestrun_broadcaster_core::backend::HeartbeatRequest> last_heartbeat;
};

class FakeBackend {
public:
  // HTTPS with a certificate of `ca` for 127.0.0.1, ::1 and localhost.
  explicit FakeBackend(TestCa& ca);
  // Plain HTTP.
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:{port}" (or http for the plain form), without a path.
  std::string url() const;

  // The reply to "/api/v3/broadcaster/{endpoint}" ("heartbeat/"); anything
  // unscripted gets 404 with an empty body. An endpoint that begins with "/"
  // is a whole path of another service ("/latest.json"), for `script`,
  // `fail_next` and `hold` alike.
  void script(const std::string& endpoint, ScriptedReply reply);
  // The endpoint name of a cloud dashboard call ("link/poll/" gives
  // "cloud/link/poll/"), for `script`, `hold`, `fail_next` and `requests_to`.
  static std::string cloud(std::string_view endpoint) { return "cloud/" + std::string(endpoint); }

  std::vector<RecordedRequest> requests() const;
  // Stops answering: every connection is refused until `come_back`, which
  // listens again on the same port with the same state.
  void go_down();
  void come_back();
  // The recorded requests to one endpoint ("heartbeat/", or a whole path).
  std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;

  // ---- the stateful radio ----
  // Serves config/, heartbeat/, go-on-air/ and desired/ from the radio; a
  // script for the same endpoint still wins.
  void set_radio(FakeRadio radio);
  // Changes the configuration and moves its version on.
  void update_config(const std::function<void(kestrun_broadcaster_core::backend::DeviceConfig&)>& change);
  void add_device(const std::string& token, const std::string& device_id);
  // A user who may log in to `radios` (a list of several asks for a choice).
  void add_user(const std::string& username, const std::string& password,
                std::vector<kestrun_broadcaster_core::api::RadioRef> radios);
  // Whether the token belongs to a device the radio knows (not logged out).
  bool knows_token(const std::string& token) const;
  // Sets a device's desired state under a new revision; its revision.
  std::uint64_t set_desired(const std::string& device_id, kestrun_broadcaster_core::backend::Desired desired);
  std::optional<FakeDevice> device(const std::string& device_id) const;
  // The commands every later heartbeat reply to the device lists.
  void set_commands(const std::string& device_id, std::vector<kestrun_broadcaster_core::backend::Command> commands);
  // The device on air and the open handover, if any.
  std::optional<std::string> on_air_device() const;
  std::optional<kestrun_broadcaster_core::backend::Transition> open_transition() const;
  // The next `times` requests to `endpoint` get `reply` instead.
  void fail_next(const std::string& endpoint, ScriptedReply reply, int times = 1);
  // Replies of `endpoint` are held back until `release` (requests are still
  // recorded and answered from the state as it was when they came).
  void hold(const std::string& endpoint);
  void release(const std::string& endpoint);
  // How many requests of `endpoint` are held back now.
  std::size_t held(const std::string& endpoint) const;
  // Each client hello's ALPN list, in order; an empty list for a hello that
  // offered none.
  std::vector<std::vector<std::string>> alpn_offers() const;

  struct Impl;

private:
  void start();

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace kb_test
