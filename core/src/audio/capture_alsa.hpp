#pragma once
// The host layer over alsa-lib: PCM device hints for the device list, the
// "default" PCM as the default input, and one capture thread per stream
// ("alsa-capture") that reads periods of about 10 ms and hands them to the
// stream's data callback.

#include "audio/capture_host.hpp"

#include <memory>
#include <string>

namespace kestrun_broadcaster_core::audio::capture {

// The process's one ALSA host. Safe to use from several threads; each
// stream owns its own PCM handle.
AudioHost& alsa_host();

// The ALSA PCM of that name ("hw:1,0", "plughw:CARD=USB", "null") as a
// capture device of `alsa_host()`, whether or not the device hints list it.
std::shared_ptr<HostDevice> alsa_device(std::string name);

}  // namespace kestrun_broadcaster_core::audio::capture
