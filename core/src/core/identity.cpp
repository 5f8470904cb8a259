// The device's identity toward the radio backend: log-in, log-out and the
// channel change.
//
// No lock is held across a request: each reply is checked against the login
// generation it was asked under, so that a reply of an identity that is gone
// changes nothing. Replacing or removing the identity holds the drive lock
// while the outputs stop, the state changes and the state is saved, so that
// no backend reply is applied to a half-changed identity; those sections, and
// every keychain call, run as blocking jobs the task awaits.
//
// The log-in password goes into the request and nowhere else.

#include "core/core.hpp"
#include "core/jobs.hpp"

#include "log/log.hpp"
#include "runtime/async.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"

namespace kestrun_broadcaster_core::core {

namespace {

const log::Target LOG{"kestrun_broadcaster_core::core"};

// What a notice says when the token could not be revoked. The log-out itself
// went through on this device.
constexpr const char* kNotRevoked = "logged out locally; Kestrun was unreachable to revoke the token";

// A fresh persisted state that keeps the user's own settings of `old` and the
// role state reset for another device identity.
persist::PersistedState without_identity(const persist::PersistedState& old) {
  persist::PersistedState fresh;
  fresh.gain_db = old.gain_db;
  fresh.input_device = old.input_device;
  fresh.manual_title = old.manual_title;
  fresh.nowplaying_file = old.nowplaying_file;
  fresh.loudness = old.loudness;
  fresh.keep_local_settings(old);
  fresh.role_state = old.role_state;
  fresh.role_state.reset_for_new_device();
  return fresh;
}

// What every identity change forgets of the runtime state.
void forget_identity(State& st) {
  st.token_unreadable.reset();
  st.source_password.reset();
  st.programme.reset();
  st.backend.revoked = false;
  st.update_required = false;
  st.config_error.reset();
  st.config_unconfirmed = false;
  st.last_titles.clear();
  st.push_backoff.clear();
  ++st.login_generation;
}

// A refusal by the backend: the change was not made. Everything else (no
// answer, a timeout, a server error, a reply that cannot be read) leaves it
// open.
bool refused(const backend::ApiError& error) {
  const auto* s = error.as_status();
  return s && s->status >= 400 && s->status <= 499 && s->status != 408;
}

}  // namespace

// ---- log-in ----

asio::awaitable<util::Result<api::LoginOutcome, api::CoreError>> Core::login(std::shared_ptr<Core> core,
                                                                             std::string username,
                                                                             std::string password,
                                                                             std::optional<std::string> radio) {
  std::string name = util::trim_unicode(username);
  if (name.empty() || password.empty()) {
    co_return util::err(api::CoreError::invalid_input("username and password are required"));
  }
  if (util::longer_than(name, kMaxFieldChars) || util::longer_than(password, kMaxFieldChars)) {
    co_return util::err(api::CoreError::invalid_input("the user name or password is too long (at most 1000 characters)"));
  }
  if (radio && util::longer_than(*radio, kMaxFieldChars)) {
    co_return util::err(api::CoreError::invalid_input("the radio is too long (at most 1000 characters)"));
  }
  {
    auto st = core->state.lock();
    if (st->busy()) co_return util::err(api::CoreError::on_air());
  }
  std::optional<backend::Pending<backend::LoginReply>> pending;
  {
    // The request is the password's only home; it goes with the request.
    backend::LoginRequest request{std::move(name),           std::move(password),      std::move(radio),
                                  core->options.device_name, core->options.os_label, core->options.app_version};
    pending.emplace(core->backend.login(request));
  }
  auto reply = backend::Pending<backend::LoginReply>::settle(co_await runtime::async_recv(pending->receiver()));
  if (!reply) {
    auto error = std::move(reply).error();
    if (error.as_net()) co_return util::err(core->on_api_error(std::move(error)).first);
    co_return util::err(api::CoreError::from(std::move(error)));
  }
  backend::LoginReply login = std::move(reply).value();
  if (login.choose_radio) {
    core->mark_reachable();
    bool cut = false;
    for (auto& r : *login.choose_radio) cut = backend::clean_name(r.name) || cut;
    if (cut) LOG.warn("the backend sent a name that was too long: cut field={} chars={}", "choose_radio.name",
                      backend::kNameChars);
    co_return api::LoginOutcome::choose_radio(std::move(*login.choose_radio));
  }
  if (!login.device_id || !login.token || !login.radio) {
    co_return util::err(
        api::CoreError::from(backend::ApiError::bad_reply("login reply without device_id/token/radio")));
  }
  // The token goes into the head of every later call: one that could end a
  // header line, or longer than any real one, is never stored or sent.
  if (login.token->empty() || login.token->size() > backend::kMaxTokenBytes || !util::is_header_safe(*login.token)) {
    LOG.warn("log-in refused: the backend sent a token that cannot be used");
    co_return util::err(api::CoreError::backend("the backend sent a token that cannot be used"));
  }
  core->mark_reachable();
  if (backend::clean_name(login.radio->name)) {
    LOG.warn("the backend sent a name that was too long: cut field={} chars={}", "radio.name", backend::kNameChars);
  }

  std::string token = std::move(*login.token);
  const std::string device_id = *login.device_id;
  const api::RadioRef chosen = *login.radio;
  auto replace = core->handle.spawn_blocking([core, device_id, token, chosen] {
    return core->replace_identity(device_id, token, chosen);
  });
  auto replaced = joined(co_await replace.async_join());
  if (!replaced) co_return util::err(std::move(replaced).error());
  const std::uint64_t generation = replaced.value();
  LOG.info("logged in (device on standby) radio={} device={}", util::cut_for_log(chosen.codename),
           util::cut_for_log(device_id));

  // A failed fetch is kept in `config_error`, and the heartbeat loop fetches
  // again: the log-in stands either way.
  auto fetch = fetch_config(core, std::move(token), generation);
  (void)co_await std::move(fetch);

  core->heartbeat_now.notify_one();
  core->mark_dirty();
  co_return api::LoginOutcome::logged_in(chosen, device_id);
}

util::Result<std::uint64_t, api::CoreError> Core::replace_identity(std::string device_id, std::string token,
                                                                   api::RadioRef radio) {
  auto drive = util::lock(drive_lock);
  {
    auto st = state.lock();
    if (st->busy()) return util::err(api::CoreError::on_air());
  }
  {
    auto store = secrets.lock();
    auto stored = store->set(secrets::kDeviceToken, token);
    const auto notice = store->warning();
    // The old source password goes only once the new token is stored: an
    // identity kept after a failed write keeps its password, so that it can
    // still go on air after a restart while the backend is away.
    if (stored) store->remove(secrets::kSourcePassword);
    store.unlock();
    {
      auto st = state.lock();
      st->secrets_notice = notice;
    }
    if (!stored) {
      signals->mark_changed();
      return util::err(api::CoreError::storage(std::move(stored).error().message));
    }
  }

  stop_sinks();

  std::uint64_t generation = 0;
  {
    auto st = state.lock();
    persist::PersistedState fresh = without_identity(st->persisted);
    if (!fresh.mode) fresh.mode = api::Mode::Kestrun;
    fresh.backend_url = options.backend_url;
    fresh.device_id = std::move(device_id);
    fresh.radio = std::move(radio);
    st->persisted = std::move(fresh);
    forget_identity(*st);
    st->device_token = std::move(token);
    st->last_error.reset();
    st->config_needed = true;
    st->take_ack_nudged = false;
    generation = st->login_generation;
  }
  (void)persist();
  return generation;
}

// ---- log-out ----

asio::awaitable<util::Result<void, api::CoreError>> Core::logout(std::shared_ptr<Core> core) {
  std::optional<std::string> token;
  {
    auto st = core->state.lock();
    if (st->busy()) co_return util::err(api::CoreError::on_air());
    token = st->device_token;
  }
  std::optional<api::CoreError> notice;
  if (token) {
    auto pending = core->backend.logout(*token);
    auto revoked = backend::Pending<void>::settle(co_await runtime::async_recv(pending.receiver()));
    if (!revoked) {
      if (revoked.error().as_net()) {
        notice = api::CoreError::backend_unreachable(kNotRevoked);
      } else {
        LOG.warn("logout: {}", revoked.error().display());
      }
    }
  }

  auto job = core->handle.spawn_blocking([core, notice] {
    {
      auto drive = util::lock(core->drive_lock);
      core->stop_sinks();
      {
        auto st = core->state.lock();
        st->persisted = without_identity(st->persisted);
        forget_identity(*st);
        st->device_token.reset();
        st->token_unreadable.reset();
        if (notice) st->last_error = notice;
      }
      (void)core->persist();
    }
    // The keychain after the drive lock: nothing waits for it there.
    auto store = core->secrets.lock();
    store->remove(secrets::kDeviceToken);
    store->remove(secrets::kSourcePassword);
    const auto warning = store->warning();
    store.unlock();
    auto st = core->state.lock();
    st->secrets_notice = warning;
  });
  joined(co_await job.async_join());
  LOG.info("logged out");
  core->mark_dirty();
  co_return util::Result<void, api::CoreError>{};
}

// ---- channel change ----

asio::awaitable<util::Result<void, api::CoreError>> Core::set_channel(std::shared_ptr<Core> core, std::string slug) {
  slug = util::trim_unicode(slug);
  if (slug.empty()) co_return util::err(api::CoreError::invalid_input("a channel is required"));
  if (util::longer_than(slug, kMaxFieldChars)) {
    co_return util::err(api::CoreError::invalid_input("the channel is too long (at most 1000 characters)"));
  }

  std::optional<std::string> previous;
  std::uint64_t generation = 0;
  std::string token;
  {
    auto st = core->state.lock();
    if (st->standalone()) {
      co_return util::err(
          api::CoreError::invalid_input("channels belong to a Kestrun radio, not to your own servers"));
    }
    if (!st->device_token || !st->persisted.device_id) co_return util::err(api::CoreError::not_logged_in());
    if (st->busy() || st->go_on_air_in_flight != 0 || st->channel_change_in_flight) {
      co_return util::err(api::CoreError::channel_change_on_air());
    }
    st->channel_change_in_flight = true;
    // Configuration replies prepared before this point are dropped now.
    ++st->channel_generation;
    previous = st->persisted.channel_pending;
    st->persisted.channel_pending = slug;
    generation = st->login_generation;
    token = *st->device_token;
  }
  auto save = core->handle.spawn_blocking([core] { return core->persist(); });
  auto saved = joined(co_await save.async_join());
  if (!saved) LOG.warn("the pending channel change could not be saved ({}): going ahead", saved.error().display());
  core->mark_dirty();

  auto pending = core->backend.set_channel(token, slug);
  auto reply = backend::Pending<backend::ChannelReply>::settle(co_await runtime::async_recv(pending.receiver()));
  const bool was_refused = !reply && refused(reply.error());
  bool same_login = false;
  {
    auto st = core->state.lock();
    st->channel_change_in_flight = false;
    ++st->channel_generation;
    same_login = st->login_generation == generation;
    if (same_login) {
      if (was_refused) {
        st->persisted.channel_pending = previous;
      } else {
        st->config_needed = true;
        if (reply) st->programme.reset();
      }
    }
  }
  if (!same_login) {
    LOG.info("channel reply of a previous login dropped");
    if (reply) co_return util::Result<void, api::CoreError>{};
    co_return util::err(api::CoreError::from(std::move(reply).error()));
  }

  auto save_again = core->handle.spawn_blocking([core] { return core->persist(); });
  (void)joined(co_await save_again.async_join());
  util::Result<void, api::CoreError> result;
  if (reply) {
    core->mark_reachable();
    const auto& accepted = reply.value();
    LOG.info("channel change accepted channel={} config={}", util::cut_for_log(accepted.channel.slug),
             util::cut_for_log(accepted.config_version.value_or("-")));
  } else {
    result = util::err(core->on_api_error_in(generation, std::move(reply).error()).first);
  }
  // The heartbeat loop fetches the new channel's configuration at once,
  // which also settles whether a change that got no answer was made.
  if (!was_refused) core->heartbeat_now.notify_one();

  auto reconcile = core->handle.spawn_blocking([core, generation] { core->reconcile_in(generation); });
  joined(co_await reconcile.async_join());
  core->mark_dirty();
  co_return result;
}

}  // namespace kestrun_broadcaster_core::core
