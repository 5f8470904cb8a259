/*
 * Builds the fixed state that the persist tests save, load and compare. full_state fills a
 * PersistedState top down, from the server's settings to the local ones, and profile makes the
 * short server entries that it and other tests put in the list. The password is a separate
 * constant so that a test can put it in the state and then search files and logs for the same
 * text.
 */
#pragma once
// States shared by the persist tests.

#include "persist/state.hpp"

namespace kb_persist {

namespace api = kestrun_broadcaster_core::api;
namespace backend = kestrun_broadcaster_core::backend;
namespace persist = kestrun_broadcaster_core::persist;

inline constexpr const char* kSourcePassword = "src-pw-7f3a91";

// Sets the id and the name; the other fields keep the defaults of ServerProfile, which callers
// then change one by one.
inline api::ServerProfile profile(std::string id, std::string name) {
  api::ServerProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// A state with every field set to something other than its default.
inline persist::PersistedState full_state() {
  persist::PersistedState s;
  s.backend_url = "https://backend.example.test";
  s.device_id = "dev-42";
  s.radio = api::RadioRef{"radio-one", "Radio One"};

  backend::DeviceConfig c;
  c.config_version = "v7";
  c.radio = api::RadioRef{"radio-one", "Radio One"};
  c.source = backend::SourceCreds{"source-user", kSourcePassword};
  c.streams = {backend::StreamWire{11, "Main", "/main.mp3", 128, "mp3", true},
               backend::StreamWire{-5, "Mobile", "/mobile.aac", 64, "aac", false}};
  c.targets = {api::TargetInfo{"primary", "stream.example.test", 8443, true}};
  c.audio = backend::AudioWire{48000, 2};
  c.metadata = backend::MetadataWire{false};
  c.min_app_version = "1.4.0";
  c.channel = api::ChannelRef{"morning", "Morning"};
  // The quotes in the second name make the writer escape them, so the golden file covers escaping
  // too.
  c.channels = {api::ChannelRef{"morning", "Morning"}, api::ChannelRef{"night", "Night \"Owls\""}};
  s.config = c;
  s.config_notice = "1 target without a port 1-65535";

  auto& r = s.role_state;
  r.role = api::Role::OnAir;
  r.local_stop = false;
  r.local_stop_reported = true;
  r.desired = backend::Desired{api::Role::OnAir, -3.5f, "alsa:hw:1"};
  r.desired_rev = 9;
  r.applied_rev = 8;
  r.executed_commands = {"cmd-1", "cmd-2"};
  r.transition = backend::Transition{"t-1", api::TransitionState::Released, api::TransitionPart::Take};
  r.transition_ack = backend::TransitionAck{"t-1", backend::AckState::Connected};

  s.gain_db = 1.5f;
  s.input_device = "alsa:hw:1";
  s.manual_title = "Live from the \"studio\"";
  s.nowplaying_file = "/home/dj/nowplaying.txt";
  // The target lies between -24 and -9 and the gain is 12, so the clamps applied on loading leave
  // both as they are and a save and load can compare equal.
  s.loudness = api::LoudnessStatus{true, -14.0f, 12.0f};
  s.mode = api::Mode::Standalone;
  s.profiles = {profile("p-1", "Home server"), profile("p-2", "Backup")};
  s.profiles[1].kind = api::ServerKind::Shoutcast2;
  s.profiles[1].stream_id = 2;
  s.standalone.on_air = true;
  s.channel_pending = "night";
  return s;
}

}  // namespace kb_persist
