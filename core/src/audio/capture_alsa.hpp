#pragma once
// The host layer over alsa-lib: PCM device hints for the device list, the
// "default" PCM as the default input, and one capture thread per stream
// ("alsa-capture") that reads periods of about 10 ms and hands them to the
// stream's data callback.

#include "audio/capture_host.hpp"

namespace kestrun_broadcaster_core::audio::capture {

// The process's one ALSA host. Safe to use from several threads; each
// stream owns its own PCM handle.
AudioHost& alsa_host();

}  // namespace kestrun_broadcaster_core::audio::capture
