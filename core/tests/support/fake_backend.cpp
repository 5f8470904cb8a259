#include "support/fake_backend.hpp"

#include "json/codec.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kb_test {

namespace kb = kestrun_broadcaster_core;

namespace {
constexpr std::string_view kApi = "/api/v3/broadcaster/";

ScriptedReply json_reply(int status, std::string body) {
  return ScriptedReply{status, std::move(body), "application/json", std::chrono::milliseconds(0), {},
                       std::chrono::milliseconds(0)};
}

ScriptedReply error_reply(int status, const std::string& code) {
  return json_reply(status, "{\"code\":\"" + code + "\",\"detail\":\"" + code + "\"}");
}

// The configuration as the backend sends it: with the source password.
std::string config_text(const kb::backend::DeviceConfig& config) {
  std::string text = kb::json::to_text(config);
  const std::string plain = "\"source\":" + kb::json::to_text(config.source);
  std::string with = plain;
  // Inserts before the closing brace, so {"a":1} becomes {"a":1,"password":"x"}. The leading comma
  // relies on the source object having at least one field already.
  with.insert(with.size() - 1, ",\"password\":" + kb::json::to_text(config.source.password));
  const auto at = text.find(plain);
  if (at != std::string::npos) text.replace(at, plain.size(), with);
  return text;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The match is exact and handle() stores names in lower case, so ask for "authorization", not
    // "Authorization". With repeated headers the first one wins.
    if (k == name) return v;
  }
  return std::nullopt;
}

struct FakeBackend::Impl {
  // The server's threads record and read the script; the test reads the records.
  mutable std::mutex mutex;
  // Keyed by the endpoint without the API prefix ("config/"), or by the whole path for other
  // services; `failures`, `holding` and `held_now` use the same keys.
  std::map<std::string, ScriptedReply> script;
  std::vector<RecordedRequest> requests;
  std::vector<std::vector<std::string>> alpn;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::function<std::unique_ptr<httplib::Server>()> make_server;

  // The radio; all under `mutex`.
  std::optional<FakeRadio> radio;
  std::uint64_t config_serial = 1;
  std::map<std::string, FakeDevice> devices;  // by token
  struct User {
    std::string password;
    std::vector<kb::api::RadioRef> radios;
  };
  std::map<std::string, User> users;
  int login_serial = 0;
  std::optional<std::string> on_air;
  std::optional<kb::backend::Transition> transition;
  // Device ids of the two sides; they are set and cleared together with `transition`.
  std::optional<std::string> transition_from;
  std::optional<std::string> transition_to;
  int transition_serial = 0;
  std::map<std::string, std::vector<ScriptedReply>> failures;
  std::map<std::string, bool> holding;
  bool stopping = false;
  std::map<std::string, std::size_t> held_now;

  // The pointer leads into the map, so use it only while the mutex is held and before that device
  // is erased.
  FakeDevice* by_id(const std::string& id) {
    for (auto& [token, d] : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  // Role changes go through here so that the revision rises with them; heartbeat replies carry
  // that revision to the device.
  void desire(FakeDevice& d, kb::api::Role role) {
    d.desired.role = role;
    ++d.desired_rev;
  }

  // Gives the open transition as one device sees it: the same id and state, with your_part filled
  // in for the side it plays. A device on neither side gets none.
  std::optional<kb::backend::Transition> transition_for(const std::string& id) const {
    if (!transition) return std::nullopt;
    auto t = *transition;
    if (transition_from == id) {
      t.your_part = kb::api::TransitionPart::Release;
    } else if (transition_to == id) {
      t.your_part = kb::api::TransitionPart::Take;
    } else {
      return std::nullopt;
    }
    return t;
  }

  // "login/": a new device (with a new token) for a known user and radio.
  ScriptedReply login_reply(const RecordedRequest& rec) {
    auto request = kb::json::from_text<kb::backend::LoginRequest>(rec.body);
    if (!request) return error_reply(400, "bad_request");
    auto user = users.find(request->username);
    // An unknown user and a wrong password get the same 401.
    if (user == users.end() || user->second.password != request->password) {
      return error_reply(401, "invalid_credentials");
    }
    const auto& radios = user->second.radios;
    std::optional<kb::api::RadioRef> chosen;
    if (request->radio) {
      for (const auto& r : radios) {
        if (r.codename == *request->radio) chosen = r;
      }
      // A radio named in the request must be one of the user's. Without a name, a single radio is
      // taken as the choice; with none or several, the reply lists them and no device is created.
      if (!chosen) return error_reply(403, "not_radio_admin");
    } else if (radios.size() == 1) {
      chosen = radios.front();
    } else {
      kb::backend::LoginReply choose;
      choose.choose_radio = radios;
      return json_reply(200, kb::json::to_text(choose));
    }
    // The first login gives "dev-login-1" with "tok-login-1-e71c", the second "dev-login-2", so
    // repeated logins never share a device.
    const std::string n = std::to_string(++login_serial);
    kb::backend::LoginReply reply;
    reply.device_id = "dev-login-" + n;
    reply.token = "tok-login-" + n + "-e71c";
    reply.radio = chosen;
    devices[*reply.token].id = *reply.device_id;
    return json_reply(200, kb::json::to_text(reply));
  }

  // The radio's answer to a device endpoint; none for an endpoint it does not serve.
  std::optional<ScriptedReply> radio_reply(const std::string& endpoint, const RecordedRequest& rec) {
    // Answered before the check for a radio, so logging in works without set_radio(). With no
    // users added, "login/" falls through and ends as the default 404.
    if (endpoint == "login/" && !users.empty()) return login_reply(rec);
    if (!radio) return std::nullopt;
    if (endpoint != "config/" && endpoint != "heartbeat/" && endpoint != "go-on-air/" && endpoint != "desired/" &&
        endpoint != "logout/" && endpoint != "channel/") {
      return std::nullopt;
    }
    const auto auth = rec.header("authorization").value_or("");
    const std::string prefix = "Bearer ";
    // The token is what follows "Bearer ". A missing header reads as empty text and takes the same
    // 401 path as an unknown token.
    auto it = auth.rfind(prefix, 0) == 0 ? devices.find(auth.substr(prefix.size())) : devices.end();
    if (it == devices.end()) return error_reply(401, "invalid_token");
    FakeDevice& dev = it->second;
    if (endpoint == "logout/") {
      // This ends the life of `dev`, so nothing may use it afterwards. The token gets a 401 from
      // then on.
      devices.erase(it);
      return json_reply(204, "");
    }
    if (endpoint == "channel/") {
      auto change = kb::json::from_text<kb::backend::ChannelRequest>(rec.body);
      if (!change) return error_reply(400, "bad_request");
      for (const auto& c : radio->config.channels) {
        if (c.slug != change->channel) continue;
        radio->config.channel = c;
        // The serial starts at 1 and is raised first, so the first change gives "v2". A new
        // version makes the next conditional "config/" request miss its 304.
        radio->config.config_version = "v" + std::to_string(++config_serial);
        return json_reply(200, kb::json::to_text(kb::backend::ChannelReply{c, radio->config.config_version}));
      }
      return error_reply(404, "channel_not_found");
    }
    if (endpoint == "config/") {
      // The version serves as the entity tag, and If-None-Match carries it in quotes: version v2
      // is compared as "v2" with the quotes included.
      const std::string quoted = "\"" + radio->config.config_version + "\"";
      if (rec.header("if-none-match") == quoted) return json_reply(304, "");
      return json_reply(200, config_text(radio->config));
    }
    if (endpoint == "desired/") {
      // The body carries one key; the other one keeps its value.
      auto change = kb::json::from_text<kb::backend::Desired>(rec.body);
      if (!change) return error_reply(400, "bad_request");
      // The raw text is searched for the key, because the choice depends on which key was sent and
      // not on its value.
      if (rec.body.find("\"gain_db\"") != std::string::npos) {
        dev.desired.gain_db = change->gain_db;
      } else {
        dev.desired.input_device = change->input_device;
      }
      ++dev.desired_rev;
      return json_reply(200, kb::json::to_text(kb::backend::DesiredReply{dev.desired_rev, dev.desired}));
    }
    if (endpoint == "go-on-air/") {
      kb::backend::GoOnAirReply reply;
      // Nobody on air, or the caller already is: it gets the air at once with no transition. The
      // revision rises only if its desired role really changes, so repeating the request is
      // harmless.
      if (!on_air || *on_air == dev.id) {
        on_air = dev.id;
        if (dev.desired.role != kb::api::Role::OnAir) desire(dev, kb::api::Role::OnAir);
      } else if (!transition) {
        // Another device is on air, so a handover begins. Say A is on air and B asks: transition
        // "t1" is Requested and A is told to go to standby, but A stays on_air until it reports
        // the release. While a transition is open, further requests change nothing and just get
        // its state.
        transition = kb::backend::Transition{"t" + std::to_string(++transition_serial),
                                             kb::api::TransitionState::Requested, std::nullopt};
        transition_from = *on_air;
        transition_to = dev.id;
        if (auto* from = by_id(*on_air)) desire(*from, kb::api::Role::Standby);
      }
      reply.ownership.on_air_device = on_air;
      if (transition) {
        reply.ownership.transition =
            kb::backend::OwnershipTransition{transition->state, transition_from, transition_to};
      }
      return json_reply(200, kb::json::to_text(reply));
    }
    // heartbeat/
    auto request = kb::json::from_text<kb::backend::HeartbeatRequest>(rec.body);
    if (!request) return error_reply(400, "bad_request");
    dev.last_heartbeat = *request;
    // Acks count only for the open transition's id; a late ack for an earlier one is ignored.
    if (transition && request->transition_ack && request->transition_ack->id == transition->id) {
      const auto state = request->transition_ack->state;
      // Only the releasing device can make this step, and only from Requested. The air is then
      // empty, and the taking device learns of its new role from its next heartbeat.
      if (state == kb::backend::AckState::Released && transition_from == dev.id &&
          transition->state == kb::api::TransitionState::Requested) {
        transition->state = kb::api::TransitionState::Released;
        on_air.reset();
        if (auto* to = by_id(*transition_to)) desire(*to, kb::api::Role::OnAir);
      } else if (state == kb::backend::AckState::Connected && transition_to == dev.id &&
                 transition->state == kb::api::TransitionState::Released) {
        // The taking device has connected: it is now on air, and clearing the transition lets a
        // later go-on-air request open a new one.
        on_air = dev.id;
        transition.reset();
        transition_from.reset();
        transition_to.reset();
      }
    }
    kb::backend::HeartbeatReply reply;
    reply.desired_rev = dev.desired_rev;
    // Revision 0 means nothing was ever desired of this device, so the reply leaves `desired` out.
    if (dev.desired_rev > 0) reply.desired = dev.desired;
    reply.commands = dev.commands;
    // Read after the ack above was handled, so the reply already shows the new state, and none
    // once the handover is complete.
    reply.transition = transition_for(dev.id);
    reply.config_version = radio->config.config_version;
    reply.next_heartbeat_s = radio->next_heartbeat_s;
    reply.programme = radio->programme;
    return json_reply(200, kb::json::to_text(reply));
  }

  // Called by OpenSSL during the handshake with the client's protocol list, where each name
  // follows a byte giving its length. For "h2" and "http/1.1" that is 12 bytes: the length at 0 is
  // 2, the next length at 3 is 8, and the walk ends at 12. The whole offer is recorded before the
  // choice.
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offered;
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      // A length that runs past the end stops the recording; the names read until then are kept.
      if (i + 1 + n > inlen) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      i += 1 + n;
    }
    {
      std::lock_guard guard(self->mutex);
      self->alpn.push_back(offered);
    }
    // The server speaks HTTP/1.1 only.
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    // No protocol is agreed, but the handshake goes on.
    return SSL_TLSEXT_ERR_NOACK;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string held_endpoint;
    RecordedRequest rec;
    rec.received_at = std::chrono::steady_clock::now();
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) {
      // The library adds these of its own.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      // Names are stored in lower case so that RecordedRequest::header() finds them however the
      // client wrote them.
      rec.headers.emplace_back(lower(k), v);
    }
    ScriptedReply reply{404, "", "text/plain", std::chrono::milliseconds(0), {}, std::chrono::milliseconds(0)};
    {
      std::lock_guard guard(mutex);
      std::string endpoint;
      if (req.path.rfind(kApi, 0) == 0) endpoint = req.path.substr(kApi.size());
      // Other services' paths are scripted whole ("/latest.json").
      else if (script.count(req.path) + failures.count(req.path) + holding.count(req.path) != 0)
        endpoint = req.path;
      if (!endpoint.empty()) {
        auto failing = failures.find(endpoint);
        auto it = script.find(endpoint);
        if (failing != failures.end() && !failing->second.empty()) {
          // Each queued failure is used up by one request, in the order queued; after the last,
          // the script or the radio answers again.
          reply = failing->second.front();
          failing->second.erase(failing->second.begin());
        } else if (it != script.end()) {
          reply = it->second;
        } else if (auto from_radio = radio_reply(endpoint, rec)) {
          reply = std::move(*from_radio);
        }
      }
      // Moved only now because radio_reply() still reads the record. The reply is settled and the
      // request recorded before any hold, so a test sees both the request and its effect on the
      // radio while the client is still waiting.
      requests.push_back(std::move(rec));
      if (!endpoint.empty() && holding[endpoint]) {
        ++held_now[endpoint];
        held_endpoint = endpoint;
      }
    }
    if (!held_endpoint.empty()) {
      // Polled: the server thread may wait; the test thread flips the flag.
      for (;;) {
        {
          std::lock_guard guard(mutex);
          // `stopping` also ends the hold; without it the destructor would wait for a handler that
          // nobody releases.
          if (!holding[held_endpoint] || stopping) {
            --held_now[held_endpoint];
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // poll interval
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);  // the scripted delay
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    if (reply.body_stall.count() > 0) {
      // The full length is announced but the body comes in two parts: with 100 bytes, the call at
      // offset 0 writes 50, and the one at offset 50 sleeps before writing the rest. The body is
      // copied into the lambda because `reply` is gone once handle() returns.
      const std::size_t half = reply.body.size() / 2;
      res.set_content_provider(reply.body.size(), reply.content_type,
                               [body = reply.body, half, stall = reply.body_stall](
                                   std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body.data(), half);
                                 std::this_thread::sleep_for(stall);  // the scripted stall
                                 return sink.write(body.data() + offset, body.size() - offset);
                               });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
    }
  }
};

FakeBackend::FakeBackend(TestCa& ca) : impl_(std::make_unique<Impl>()), tls_(true) {
  const IssuedCert cert = ca.issue({"127.0.0.1", "::1", "localhost"}, "backend");
  Impl* impl = impl_.get();
  // The certificate is captured by value because come_back() calls this again long after the
  // constructor has ended. The raw Impl pointer stays good since Impl owns this function.
  impl_->make_server = [cert, impl]() -> std::unique_ptr<httplib::Server> {
    return std::make_unique<httplib::SSLServer>([&cert, impl](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, cert.cert_file.c_str()) != 1) return false;
      if (SSL_CTX_use_PrivateKey_file(&ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) return false;
      SSL_CTX_set_alpn_select_cb(&ctx, &Impl::select_alpn, impl);
      return true;
    });
  };
  impl_->server = impl_->make_server();
  start();
}

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()), tls_(false) {
  impl_->make_server = [] { return std::make_unique<httplib::Server>(); };
  impl_->server = impl_->make_server();
  start();
}

void FakeBackend::start() {
  auto& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("fake backend: server set-up failed");
  Impl* impl = impl_.get();
  const auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.set_payload_max_length(4u << 20);
  if (port_ == 0) {
    // The first start takes any free port and keeps it. Later starts bind that same port, so url()
    // stays the same across go_down() and come_back().
    port_ = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port_)) {
    port_ = -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // httplib's stop() does nothing until the listening thread has marked the
  // server running: a fake dropped sooner would wait for its thread forever.
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > due) throw std::runtime_error("fake backend: the server never started");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll interval
  }
}

void FakeBackend::go_down() {
  // Devices, scripts and records stay in Impl. Unlike the destructor, this does not set
  // `stopping`, so requests on hold are not let go here.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeBackend::come_back() {
  // Call only after go_down(): start() assigns to the thread member, and assigning over a thread
  // that has not been joined ends the program.
  impl_->server = impl_->make_server();
  start();
}

FakeBackend::~FakeBackend() {
  {
    // The lock must be gone before the join below, since handlers need the mutex to finish.
    std::lock_guard guard(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeBackend::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::script(const std::string& endpoint, ScriptedReply reply) {
  std::lock_guard guard(impl_->mutex);
  impl_->script[endpoint] = std::move(reply);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeBackend::requests_to(const std::string& endpoint) const {
  // A whole path of another service as it is.
  const std::string path = endpoint.starts_with('/') ? endpoint : std::string(kApi) + endpoint;
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeBackend::set_radio(FakeRadio radio) {
  std::lock_guard guard(impl_->mutex);
  // A version given by the test is kept; an empty one becomes "v1" until the serial has moved.
  if (radio.config.config_version.empty()) radio.config.config_version = "v" + std::to_string(impl_->config_serial);
  impl_->radio = std::move(radio);
}

void FakeBackend::update_config(const std::function<void(kb::backend::DeviceConfig&)>& change) {
  std::lock_guard guard(impl_->mutex);
  // Needs set_radio() first. `change` runs with the mutex held, so it must not call this object's
  // other methods, and a version it sets is overwritten on the next line.
  change(impl_->radio->config);
  impl_->radio->config.config_version = "v" + std::to_string(++impl_->config_serial);
}

void FakeBackend::add_device(const std::string& token, const std::string& device_id) {
  std::lock_guard guard(impl_->mutex);
  // A known token keeps its desired state and commands; only its id changes.
  impl_->devices[token].id = device_id;
}

void FakeBackend::add_user(const std::string& username, const std::string& password,
                           std::vector<kb::api::RadioRef> radios) {
  std::lock_guard guard(impl_->mutex);
  impl_->users[username] = Impl::User{password, std::move(radios)};
}

bool FakeBackend::knows_token(const std::string& token) const {
  std::lock_guard guard(impl_->mutex);
  return impl_->devices.count(token) != 0;
}

std::uint64_t FakeBackend::set_desired(const std::string& device_id, kb::backend::Desired desired) {
  std::lock_guard guard(impl_->mutex);
  auto* d = impl_->by_id(device_id);
  if (!d) throw std::runtime_error("fake backend: no device " + device_id);
  d->desired = std::move(desired);
  // Puts the device on air directly, without a transition. Any other role leaves on_air as it is.
  if (d->desired.role == kb::api::Role::OnAir) impl_->on_air = device_id;
  return ++d->desired_rev;
}

void FakeBackend::set_commands(const std::string& device_id, std::vector<kb::backend::Command> commands) {
  std::lock_guard guard(impl_->mutex);
  auto* d = impl_->by_id(device_id);
  if (!d) throw std::runtime_error("fake backend: no device " + device_id);
  // Replaces the whole list. Heartbeats do not use it up: it is sent with each reply until it is
  // set again.
  d->commands = std::move(commands);
}

std::optional<FakeDevice> FakeBackend::device(const std::string& device_id) const {
  std::lock_guard guard(impl_->mutex);
  if (auto* d = impl_->by_id(device_id)) return *d;
  return std::nullopt;
}

std::optional<std::string> FakeBackend::on_air_device() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->on_air;
}

std::optional<kb::backend::Transition> FakeBackend::open_transition() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->transition;
}

void FakeBackend::fail_next(const std::string& endpoint, ScriptedReply reply, int times) {
  std::lock_guard guard(impl_->mutex);
  // Adds behind failures already queued for the endpoint.
  for (int i = 0; i < times; ++i) impl_->failures[endpoint].push_back(reply);
}

void FakeBackend::hold(const std::string& endpoint) {
  std::lock_guard guard(impl_->mutex);
  impl_->holding[endpoint] = true;
}

void FakeBackend::release(const std::string& endpoint) {
  std::lock_guard guard(impl_->mutex);
  impl_->holding[endpoint] = false;
}

std::size_t FakeBackend::held(const std::string& endpoint) const {
  std::lock_guard guard(impl_->mutex);
  auto it = impl_->held_now.find(endpoint);
  return it == impl_->held_now.end() ? 0 : it->second;
}

std::vector<std::vector<std::string>> FakeBackend::alpn_offers() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->alpn;
}

}  // namespace kb_test
