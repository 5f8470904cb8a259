#pragma once
// The host layer over alsa-lib: PCM device hints for the device list (only
// what can capture: the cards' capture forms and the configuration's own
// PCMs that open for capture, never its converter or output plug-ins), the
// "default" PCM as the default input, and one capture thread per stream
// ("alsa-capture") that reads periods of about 10 ms and hands them to the
// stream's data callback.

#include "audio/capture_host.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_core::audio::capture {

// The process's one ALSA host. Safe to use from several threads; each
// stream owns its own PCM handle.
AudioHost& alsa_host();

// How a device hint's name is taken for the input list: a card's capture form
// ("plughw:CARD=USB,DEV=0", "dsnoop:..."), a card's other form ("front:...",
// "hdmi:..."), or a PCM of the configuration ("studio_mic", "default"), which
// is offered when its type can capture and it opens for capture.
enum class HintKind { CardCapture, CardOther, Definition };
HintKind hint_kind(std::string_view name);

// The ALSA PCM of that name ("hw:1,0", "plughw:CARD=USB", "null") as a
// capture device of `alsa_host()`, whether or not the device hints list it.
std::shared_ptr<HostDevice> alsa_device(std::string name);

}  // namespace kestrun_broadcaster_core::audio::capture
