// The stream outputs: their descriptions built from the configuration or the
// stand-alone profiles, started onto the engine's encoder groups, restarted,
// kept in step with the profiles and stopped, with the sleep inhibitor held
// while any runs.

#include "core/core.hpp"
#include "core/outputs_testing.hpp"

#include "api/radio.hpp"
#include "log/log.hpp"
#include "util/thread.hpp"

#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace kestrun_broadcaster_core::core {

namespace {

// Specs are built from the state, grouped by bit rate onto one encoder each, and spawned as output
// threads whose feeds go to the engine in a SetOutputs command. Starting and syncing hold the
// state lock and take the sinks lock inside it; that order must be kept. Stopping takes the
// handles out of the shared list, signals them and leaves the joining to a background thread.
// Stand-alone outputs are compared by fingerprint, so a profile change restarts just the outputs
// it touches.
const log::Target LOG{"kestrun_broadcaster_core::core"};

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
EncoderFactory& factory_override() {
  static EncoderFactory f;
  return f;
}

// The factory is copied under the mutex and called after its release, so a slow factory does not
// block a scope being opened or closed. An empty factory means the real encoder.
util::Result<encoder::lame::Mp3Encoder, std::string> create_encoder(std::uint32_t kbps, std::uint32_t rate) {
  EncoderFactory f;
  {
    std::lock_guard<std::mutex> held(factory_mutex());
    f = factory_override();
  }
  if (f) return f(kbps, rate);
  return encoder::lame::Mp3Encoder::create(kbps, rate);
}

std::string user_agent(const std::string& app_version) { return "KestrunBroadcaster/" + app_version; }

// True for an empty string as well, since all_of holds on an empty range; the fallbacks in
// profile_request rely on that.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Every field goes in with its length first, so that text moved from one
// field into the next gives another encoding.
class FieldWriter {
public:
  // With the length in front, "ab" then "c" is written as 2,ab,1,c while "a" then "bc" is
  // 1,a,2,bc, although the joined text is the same.
  void text(std::string_view s) {
    number(s.size());
    bytes_.append(s);
  }
  // Eight bytes, lowest first, whatever the type passed in: 300 becomes 2c 01 and six zero bytes.
  // The fixed width leaves no doubt where the next field begins.
  void number(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void flag(bool b) { bytes_.push_back(b ? '\1' : '\0'); }
  template <typename T>
  void optional_number(const std::optional<T>& v) {
    flag(v.has_value());
    if (v) number(*v);
  }
  // The flag keeps an absent text apart from an empty one: absent is a single zero byte, empty is
  // a one followed by a length of zero.
  void optional_text(const std::optional<std::string>& v) {
    flag(v.has_value());
    if (v) text(*v);
  }
  const std::string& bytes() const { return bytes_; }

private:
  std::string bytes_;
};

// Hands the output threads to a thread of their own, which joins them.
void join_in_background(std::vector<OutputHandle> handles) {
  if (handles.empty()) return;
  auto shared = std::make_shared<std::vector<OutputHandle>>(std::move(handles));
  auto spawned = util::spawn("sink-join", [shared] { stop_outputs(std::move(*shared)); });
  // Nobody waits for it, yet it is counted among the threads given up until
  // it ends, like the outputs it gives up itself: so it is known when the last
  // output thread has dropped what it shares with the core (its transport,
  // the TLS configuration), which a test waits for before it ends. Without a
  // thread the handles are let go unjoined; their threads end on their own
  // once their queues close.
  if (spawned) (void)util::join_timeout(std::move(spawned).value(), std::chrono::milliseconds(0));
}

}  // namespace

// The former factory is kept and put back by the destructor, so scopes must end in the reverse
// order of their creation.
ScopedEncoderFactoryForTesting::ScopedEncoderFactoryForTesting(EncoderFactory fn) {
  std::lock_guard<std::mutex> held(factory_mutex());
  previous_ = std::exchange(factory_override(), std::move(fn));
}

ScopedEncoderFactoryForTesting::~ScopedEncoderFactoryForTesting() {
  std::lock_guard<std::mutex> held(factory_mutex());
  factory_override() = std::move(previous_);
}

// Identifies a stand-alone output by its settings, password and sample rate. sync_standalone_sinks
// leaves an output running when its fingerprint is unchanged, so a new profile field that affects
// the stream must be written here too, or an edit to it would not reach a running output.
std::uint64_t profile_fingerprint(const api::ServerProfile& p, std::string_view password, std::uint32_t sample_rate) {
  FieldWriter w;
  w.text(p.id);
  w.text(p.name);
  w.flag(p.enabled);
  w.number(static_cast<std::uint64_t>(p.kind));
  w.text(p.host);
  w.number(p.port);
  w.flag(p.tls);
  w.text(p.mount);
  w.text(p.username);
  w.optional_number(p.stream_id);
  w.text(p.format);
  w.number(p.bitrate);
  w.flag(p.is_public);
  w.text(p.station_name);
  w.text(p.description);
  w.text(p.genre);
  w.text(p.url);
  w.optional_text(p.listen_url);
  w.text(password);
  w.number(sample_rate);
  return XXH3_64bits(w.bytes().data(), w.bytes().size());
}

icecast::transport::SourceRequest profile_request(const api::ServerProfile& p, const std::string& password,
                                                  std::uint32_t sample_rate, const std::string& app_version) {
  icecast::transport::SourceRequest r;
  r.host = p.host;
  r.mount = p.mount;
  r.port = p.port;
  r.tls = p.tls;
  r.genre = p.genre;
  r.url = p.url;
  r.bitrate = p.bitrate;
  r.is_public = p.is_public;
  r.password = password;
  r.username = blank(p.username) ? "source" : p.username;
  // The name has to be settled before the description, which falls back to r.name and not to the
  // raw station name.
  r.name = blank(p.station_name) ? p.name : p.station_name;
  r.description = blank(p.description) ? r.name : p.description;
  r.user_agent = user_agent(app_version);
  r.kind = p.kind;
  // Shoutcast 2 numbers its streams from 1, so a missing or zero id becomes 1; for the other kinds
  // sid keeps its default.
  if (p.kind == api::ServerKind::Shoutcast2) r.sid = p.stream_id && *p.stream_id != 0 ? *p.stream_id : 1;
  // 187.5 bytes per kbps is one and a half seconds of audio: 128 kbps gives 24000 bytes. The floor
  // is 8192; 43 kbps would give 8062 and gets the floor, 44 gives 8250.
  r.burst = p.bitrate > 43 ? std::uint64_t{p.bitrate} * 375 / 2 : 8192;
  r.sample_rate = sample_rate;
  r.channels = 2;
  r.expect_continue = p.kind == api::ServerKind::Icecast;
  return r;
}

// Makes one spec for each pair of sendable stream and target, so two streams and three targets
// give six. The caller holds the state lock, as st is read throughout. A missing configuration or
// password is an error, but a configuration without sendable streams gives an empty list.
util::Result<std::vector<icecast::sink::SinkSpec>, api::CoreError> Core::build_specs(const State& st, bool take) {
  const auto& config = st.persisted.config;
  if (!config || !st.source_password) return util::err(api::CoreError::no_config());
  std::optional<icecast::sink::Clock::time_point> fast_retry;
  // Computed once before the loops, so the outputs of one take share the same deadline, 120
  // seconds from now.
  if (take) fast_retry = icecast::sink::Clock::now() + std::chrono::seconds(120);
  std::vector<icecast::sink::SinkSpec> specs;
  for (const auto& stream : config->streams) {
    if (!sendable(stream, st.engine_rate)) continue;
    for (const auto& target : config->targets) {
      icecast::sink::SinkSpec spec;
      spec.stream_name = stream.name;
      spec.target = target.name;
      auto& r = spec.request;
      r.host = target.host;
      r.mount = stream.mount;
      r.username = config->source.username;
      r.password = *st.source_password;
      r.user_agent = user_agent(options.app_version);
      r.name = config->radio.name;
      r.description = stream.name.empty() ? config->radio.name : config->radio.name + " " + stream.name;
      r.kind = api::ServerKind::Icecast;
      r.burst = std::max<std::uint64_t>(std::uint64_t{stream.bitrate} * 375 / 2, 8192);
      r.bitrate = stream.bitrate;
      r.sample_rate = sample_rate;
      r.port = target.port;
      r.tls = target.tls;
      r.channels = config->audio.channels;
      r.is_public = false;
      r.expect_continue = false;
      // Stream id and target name together tell apart the outputs of one stream on several
      // targets.
      spec.key = std::to_string(stream.id) + "/" + target.name;
      spec.fast_retry_until = fast_retry;
      spec.stream_id = stream.id;
      spec.resume_grace = resuming.load();
      specs.push_back(std::move(spec));
    }
  }
  return specs;
}

// Unlike build_specs this cannot fail: profiles that cannot be sent are left out, and a profile
// without a stored password goes on with an empty one.
std::vector<icecast::sink::SinkSpec> Core::standalone_specs(const State& st) {
  std::vector<icecast::sink::SinkSpec> specs;
  std::int64_t number = -1;
  for (const auto& p : st.persisted.profiles) {
    if (!p.enabled) continue;
    // Counted before the refusal check, so a refused profile still uses up its number: of three
    // enabled profiles with the second refused, the others get 0 and 2. Disabled profiles are not
    // counted.
    ++number;
    // A bit rate the engine's rate lacks would be encoded at another one
    // than the server is told.
    if (refusal_of(p, st.engine_rate)) continue;
    const auto found = st.profile_passwords.find(p.id);
    const std::string password = found == st.profile_passwords.end() ? std::string() : found->second;
    icecast::sink::SinkSpec spec;
    spec.stream_name = p.name;
    spec.target = p.name;
    spec.request = profile_request(p, password, sample_rate, options.app_version);
    spec.key = p.id;
    spec.profile_id = p.id;
    spec.listen_url = p.effective_listen_url();
    spec.stream_id = number;
    spec.fingerprint = profile_fingerprint(p, password, sample_rate);
    spec.resume_grace = resuming.load();
    spec.kind = p.kind;
    specs.push_back(std::move(spec));
  }
  return specs;
}

// Builds the complete set of groups for the outputs already in `running` and for the new specs,
// which are spawned and appended to it. Outputs at 128 kbps joined by specs at 128 and 64 give two
// groups, and the 128 one feeds old and new alike. Each call creates new encoders, also for rates
// already in use.
std::pair<std::vector<audio::OutputGroup>, std::optional<api::CoreError>> Core::output_groups(
    std::vector<OutputHandle>& running, std::vector<icecast::sink::SinkSpec> specs) {
  std::set<std::uint32_t> rates;
  for (const auto& h : running) rates.insert(h.spec().request.bitrate);
  for (const auto& s : specs) rates.insert(s.request.bitrate);
  std::vector<audio::OutputGroup> groups;
  std::optional<api::CoreError> error;
  for (const std::uint32_t kbps : rates) {
    auto encoder = create_encoder(kbps, sample_rate);
    if (!encoder) {
      const std::string text = "encoder " + std::to_string(kbps) + " kbps: " + encoder.error();
      LOG.error("{}", text);
      error = api::CoreError::audio(text);
      // One failing bit rate costs only its own specs: they are dropped before any thread is
      // spawned for them, and the other rates go on. If several rates fail, the last error is the
      // one returned.
      std::erase_if(specs, [kbps](const auto& s) { return s.request.bitrate == kbps; });
      continue;
    }
    for (auto it = specs.begin(); it != specs.end();) {
      if (it->request.bitrate == kbps) {
        running.push_back(OutputHandle::spawn(std::move(*it), transport, signals));
        it = specs.erase(it);
      } else {
        ++it;
      }
    }
    audio::OutputGroup group{std::move(encoder).value(), {}};
    // Runs after the spawning above, so the handles just added are among the feeds.
    for (const auto& h : running) {
      if (h.spec().request.bitrate == kbps) group.feeds.push_back(h.feed());
    }
    groups.push_back(std::move(group));
  }
  return {std::move(groups), std::move(error)};
}

// Acts on the state as it is now, not as it was when the action was decided: a stop, shutdown or
// maintenance that came in between makes it a no-op. Calling it with outputs already running
// changes nothing either.
void Core::start_sinks(bool take) {
  {
    auto st = state.lock();
    const bool standalone = st->standalone();
    const auto& rs = st->persisted.role_state;
    const bool wanted_role = standalone ? st->persisted.standalone.on_air : rs.role == api::Role::OnAir;
    const bool local_stop = !standalone && rs.local_stop;
    if (shutting_down.load() || !wanted_role || local_stop || st->maintenance) {
      LOG.info("superseded start skipped role={} local_stop={} maintenance={}",
               json::enum_text(st->role()), local_stop, st->maintenance);
      return;
    }
    std::vector<icecast::sink::SinkSpec> specs;
    if (standalone) {
      specs = standalone_specs(*st);
    } else {
      auto built = build_specs(*st, take);
      if (!built) {
        LOG.warn("cannot go on air: {}", built.error().display());
        // The reason is stored for the snapshot, and no sink, engine or inhibitor has been touched
        // at this point.
        st->last_error = std::move(built).error();
        signals->mark_changed();
        return;
      }
      specs = std::move(built).value();
    }
    std::vector<audio::OutputGroup> groups;
    std::optional<api::CoreError> error;
    {
      auto running = sinks.lock();
      if (!running->empty()) return;
      std::tie(groups, error) = output_groups(*running, std::move(specs));
      LOG.info("on air: sinks started sinks={} encoders={} take={} standalone={}", running->size(), groups.size(),
               take, standalone);
    }
    engine.send(audio::cmd::SetOutputs{std::move(groups)});
    st->take_ack_nudged = false;
    // Set only on failure, so a clean start does not wipe an earlier error here.
    if (error) st->last_error = std::move(error);
  }
  {
    auto held = inhibitor.lock();
    held->acquire();
  }
  signals->mark_changed();
}

// Swapping the list out under the lock makes a second call find it empty, so each handle is
// stopped and joined once. The inhibitor is released even when nothing was running.
void Core::stop_sinks() {
  std::vector<OutputHandle> handles;
  {
    auto running = sinks.lock();
    handles = std::exchange(*running, {});
  }
  if (handles.empty()) {
    auto held = inhibitor.lock();
    held->release();
    return;
  }
  // Every output is told to stop before any is joined, so they wind down side by side instead of
  // one after another.
  for (auto& h : handles) h.signal_stop();
  engine.send(audio::cmd::SetOutputs{});
  {
    auto held = inhibitor.lock();
    held->release();
  }
  // The count has to be read before the handles are moved away in the next step.
  LOG.info("sinks stopped sinks={}", handles.size());
  join_in_background(std::move(handles));
  signals->mark_changed();
}

// The take flag is worked out afresh from the transition, so a restart in the middle of a
// handover, with this station taking and the state Requested or Released, gets a new fast-retry
// window. start_sinks then checks whether the station should still be on air.
void Core::restart_sinks() {
  stop_sinks();
  bool take = false;
  {
    auto st = state.lock();
    const auto& t = st->persisted.role_state.transition;
    take = t && t->your_part == api::TransitionPart::Take &&
           (t->state == api::TransitionState::Requested || t->state == api::TransitionState::Released);
  }
  start_sinks(take);
}

// Brings the running outputs in line with the profiles without interrupting unchanged ones. With A
// and B running and B edited to B2, A is kept, B is told to stop and B2 is spawned. It does
// nothing outside stand-alone mode, off air, in maintenance or at shutdown.
void Core::sync_standalone_sinks() {
  std::vector<OutputHandle> removed;
  {
    auto st = state.lock();
    if (shutting_down.load() || !st->standalone() || !st->persisted.standalone.on_air || st->maintenance) return;
    auto specs = standalone_specs(*st);
    std::vector<std::uint64_t> wanted;
    for (const auto& s : specs) wanted.push_back(s.fingerprint);

    std::vector<audio::OutputGroup> groups;
    std::optional<api::CoreError> error;
    {
      auto running = sinks.lock();
      std::vector<std::uint64_t> have;
      for (const auto& h : *running) have.push_back(h.spec().fingerprint);
      // The order counts as well as the content. An output whose encoder failed earlier is missing
      // from `have`, so the next sync tries it again.
      if (have == wanted) return;

      std::vector<OutputHandle> kept;
      std::set<std::uint64_t> kept_prints;
      for (auto& h : std::exchange(*running, {})) {
        if (std::find(wanted.begin(), wanted.end(), h.spec().fingerprint) != wanted.end()) {
          kept_prints.insert(h.spec().fingerprint);
          kept.push_back(std::move(h));
        } else {
          h.signal_stop();
          removed.push_back(std::move(h));
        }
      }
      // What is left are the specs without a running output; the rest would otherwise be started
      // twice.
      std::erase_if(specs, [&](const auto& s) { return kept_prints.count(s.fingerprint) != 0; });
      const std::size_t added = specs.size();
      std::tie(groups, error) = output_groups(kept, std::move(specs));
      const auto position = [&](const OutputHandle& h) {
        return std::find(wanted.begin(), wanted.end(), h.spec().fingerprint) - wanted.begin();
      };
      // New outputs were appended at the end. Sorting them into profile order lets the comparison
      // above find equality next time, when nothing has changed.
      std::stable_sort(kept.begin(), kept.end(),
                       [&](const OutputHandle& a, const OutputHandle& b) { return position(a) < position(b); });
      *running = std::move(kept);
      LOG.info("profiles changed: sinks synced sinks={} added={} removed={} encoders={}", running->size(), added,
               removed.size(), groups.size());
    }
    engine.send(audio::cmd::SetOutputs{std::move(groups)});
    if (error) st->last_error = std::move(error);
  }
  // Done after the state lock is released; the removed outputs were already told to stop.
  join_in_background(std::move(removed));
  signals->mark_changed();
}

}  // namespace kestrun_broadcaster_core::core
