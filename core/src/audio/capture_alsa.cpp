/*
 * Turns ALSA PCM names into devices, and a device plus an exact format, rate and channel count
 * into a running capture stream. The host lists hints as devices that hold only strings; a PCM
 * handle is opened when a device is asked for its default configuration, probed or built into a
 * stream. Building hands the configured handle to the stream, which owns it and, once started, its
 * reading thread. Failures before that come back as ALSA's error text, while later ones reach the
 * error callback on the capture thread. The handle types close or free in their destructors, so
 * early returns need no cleanup.
 */
#include "audio/capture_alsa.hpp"

#include "util/thread.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_broadcaster_core::audio::capture {

namespace {

// alsa-lib prints its own complaints to stderr (a missing card, a bad
// configuration); every failure reaches us as a return value anyway.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_once() {
  // The handler is global to alsa-lib, and several threads may get here together, so it is set
  // exactly once, before the first PCM opens or hint lists.
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet_alsa_errors); });
}

std::string alsa_text(int code) { return snd_strerror(code); }

struct FormatPair {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};

// In order of preference when a device offers several.
constexpr FormatPair kFormats[] = {
    {SND_PCM_FORMAT_FLOAT, SampleFormat::F32}, {SND_PCM_FORMAT_S32, SampleFormat::I32},
    {SND_PCM_FORMAT_S16, SampleFormat::I16},   {SND_PCM_FORMAT_S24, SampleFormat::I24},
    {SND_PCM_FORMAT_FLOAT64, SampleFormat::F64}, {SND_PCM_FORMAT_U32, SampleFormat::U32},
    {SND_PCM_FORMAT_U24, SampleFormat::U24},   {SND_PCM_FORMAT_U16, SampleFormat::U16},
    {SND_PCM_FORMAT_S8, SampleFormat::I8},     {SND_PCM_FORMAT_U8, SampleFormat::U8},
};

// The reverse look-up in the same table. I64, U64 and Other have no row and give nullopt, which
// makes `build_input_stream` refuse them before it opens anything.
std::optional<snd_pcm_format_t> to_alsa(SampleFormat f) {
  for (const FormatPair& p : kFormats) {
    if (p.ours == f) return p.alsa;
  }
  return std::nullopt;
}

// A PCM opened for capture without blocking (a busy device fails at once
// instead of hanging the opener), closed with its owner.
struct Pcm {
  snd_pcm_t* handle = nullptr;
  Pcm() = default;
  // The source is left null, so the handle is closed by one owner only. This is what lets
  // `build_input_stream` pass it on to the stream.
  Pcm(Pcm&& o) noexcept : handle(std::exchange(o.handle, nullptr)) {}
  Pcm& operator=(Pcm&&) = delete;
  ~Pcm() {
    if (handle != nullptr) snd_pcm_close(handle);
  }
};

util::Result<Pcm, std::string> open_capture(const std::string& name) {
  silence_alsa_once();
  Pcm pcm;
  const int rc = snd_pcm_open(&pcm.handle, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) {
    // A failed open leaves nothing to close; the null keeps the destructor from closing it.
    pcm.handle = nullptr;
    return util::err(alsa_text(rc));
  }
  return pcm;
}

// Owns one parameter block. The allocation can fail and leave `p` null, so users test it before
// the first ALSA call.
struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  ~HwParams() {
    if (p != nullptr) snd_pcm_hw_params_free(p);
  }
};

class AlsaDevice final : public HostDevice {
public:
  AlsaDevice(std::string name, std::string desc, bool input)
      : name_(std::move(name)), desc_(std::move(desc)), input_(input) {}

  util::Result<std::string, std::string> describe() const override { return name_; }
  std::string display_text() const override {
    // Hints describe a device over two lines ("card\nuse"); one line reads better.
    std::string text = desc_.empty() ? name_ : desc_;
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    return text;
  }
  std::optional<std::string> id_text() const override { return name_; }
  bool supports_input() const override { return input_; }

  util::Result<StreamConfig, std::string> default_input_config() const override {
    // Opened just for these questions and closed on return. A device that is busy therefore yields
    // an error here, not a configuration.
    auto pcm = open_capture(name_);
    if (!pcm) return util::err(std::move(pcm).error());
    snd_pcm_t* h = pcm->handle;
    HwParams hw;
    if (hw.p == nullptr) return util::err(std::string("out of memory"));
    // Fills the block with everything the device can do. The tests below do not narrow it, so
    // format, channels and rate are each checked on their own; whether they work together shows
    // only when a stream is built.
    if (int rc = snd_pcm_hw_params_any(h, hw.p); rc < 0) return util::err(alsa_text(rc));
    StreamConfig config;
    bool found = false;
    for (const FormatPair& f : kFormats) {
      if (snd_pcm_hw_params_test_format(h, hw.p, f.alsa) == 0) {
        config.format = f.ours;
        config.format_text = snd_pcm_format_name(f.alsa);
        found = true;
        break;
      }
    }
    if (!found) {
      // Still a successful result: the caller gets a format it can recognise as not convertible,
      // along with a name for messages.
      config.format = SampleFormat::Other;
      snd_pcm_format_t first = SND_PCM_FORMAT_UNKNOWN;
      snd_pcm_hw_params_get_format(hw.p, &first);
      const char* text = snd_pcm_format_name(first);
      config.format_text = text != nullptr ? text : "unknown";
    }
    // Stereo if the device has it, else its smallest channel count: a mono microphone gives 1, an
    // interface fixed at 10 channels gives 10.
    unsigned int channels = 2;
    if (snd_pcm_hw_params_test_channels(h, hw.p, channels) != 0) {
      if (int rc = snd_pcm_hw_params_get_channels_min(hw.p, &channels); rc < 0) return util::err(alsa_text(rc));
    }
    // 48 kHz if offered, else the highest rate: a device that stops at 44100 gives 44100.
    unsigned int rate = 48000;
    if (snd_pcm_hw_params_test_rate(h, hw.p, rate, 0) != 0) {
      int dir = 0;
      if (int rc = snd_pcm_hw_params_get_rate_max(hw.p, &rate, &dir); rc < 0) return util::err(alsa_text(rc));
    }
    config.sample_rate = rate;
    config.channels = static_cast<std::uint16_t>(channels);
    return config;
  }

  const std::string& name() const { return name_; }

private:
  std::string name_;
  std::string desc_;
  bool input_;
};

// Owns the PCM, the read buffer and the capture thread. Both callbacks run on that thread, and the
// destructor joins it before any member goes away, so no callback can outlive the stream.
class AlsaStream final : public HostStream {
public:
  AlsaStream(Pcm pcm, SampleFormat format, std::uint16_t channels, snd_pcm_uframes_t period, DataCallback data,
             ErrorCallback error)
      : pcm_(std::move(pcm)),
        format_(format),
        channels_(channels),
        period_(period),
        buffer_(period * channels * sample_bytes(format)),
        data_(std::move(data)),
        error_(std::move(error)) {}

  ~AlsaStream() override {
    // Must come before the join, or the loop would never end. Relaxed order is enough because the
    // flag guards no other data.
    stop_.store(true, std::memory_order_relaxed);
    // The loop looks at the flag at least every 100 ms.
    if (thread_.valid()) thread_.join();
  }

  util::Result<void, std::string> start() override {
    // A second call after a successful start does nothing.
    if (thread_.valid()) return {};
    // The loop waits for data before it first reads, so the PCM has to be running already.
    if (int rc = snd_pcm_start(pcm_.handle); rc < 0) return util::err(alsa_text(rc));
    auto spawned = util::spawn("alsa-capture", [this] { run(); });
    if (!spawned) return util::err(std::move(spawned).error());
    thread_ = std::move(spawned).value();
    return {};
  }

private:
  void report(StreamErrorKind kind, int code) { error_(StreamError{kind, snd_strerror(code)}); }

  // Reads period after period until stopped or the device is gone. Nothing
  // here allocates or logs: the buffer was sized when the stream was built.
  void run() {
    snd_pcm_t* h = pcm_.handle;
    while (!stop_.load(std::memory_order_relaxed)) {
      // Zero is a time-out and only leads back to the stop flag. A negative result skips the read
      // and goes through the same error handling as a failed read.
      const int ready = snd_pcm_wait(h, 100);
      if (ready == 0) continue;
      const snd_pcm_sframes_t n = ready < 0 ? ready : snd_pcm_readi(h, buffer_.data(), period_);
      if (n > 0) {
        // `n` counts frames, the block counts samples: 480 stereo frames make 960 samples. A short
        // read passes on just what arrived.
        data_(SampleBlock{format_, buffer_.data(), static_cast<std::size_t>(n) * channels_});
        continue;
      }
      if (n == 0 || n == -EAGAIN) continue;
      const int code = static_cast<int>(n);
      if (code == -EPIPE) {
        // An over-run is reported but does not end the capture: the PCM is prepared and started
        // again. Only if that fails does the thread finish, after a second report.
        report(StreamErrorKind::Xrun, code);
        if (snd_pcm_prepare(h) < 0 || snd_pcm_start(h) < 0) {
          report(StreamErrorKind::Backend, code);
          return;
        }
        continue;
      }
      if (code == -ESTRPIPE) {
        while (!stop_.load(std::memory_order_relaxed) && snd_pcm_resume(h) == -EAGAIN) snd_pcm_wait(h, 100);
        // Done whatever the resume returned, so a driver that cannot resume is simply restarted.
        if (snd_pcm_prepare(h) < 0 || snd_pcm_start(h) < 0) {
          report(StreamErrorKind::DeviceNotAvailable, code);
          return;
        }
        continue;
      }
      // Nothing is retried from here: one report, then the thread ends, and the stream delivers no
      // more blocks although it still exists.
      report(code == -ENODEV || code == -EBADFD || code == -EIO ? StreamErrorKind::DeviceNotAvailable
                                                                 : StreamErrorKind::Backend,
             code);
      return;
    }
  }

  Pcm pcm_;
  SampleFormat format_;
  std::uint16_t channels_;
  // In frames, as the device granted it, which may differ from the 10 ms asked for; `buffer_`
  // holds exactly one such period.
  snd_pcm_uframes_t period_;
  std::vector<unsigned char> buffer_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  util::JoinHandle thread_;
};

// The forms of a sound card that capture; its other forms (front, surround,
// hdmi, iec958, dmix, usbstream...) only play or only pass data through.
constexpr std::string_view kCardCaptureForms[] = {"hw", "plughw", "default", "sysdefault", "dsnoop"};

// Plug-in types the system's configuration lists beside the cards: rate,
// channel and DSP converters, output-only mixers and encoders, and the routes
// to sound servers. Some open for capture; none is an input a station picks.
constexpr std::string_view kNotInputTypes[] = {"rate", "speex",    "upmix", "vdownmix",   "jack", "oss",
                                               "pulse", "pipewire", "a52",   "usb_stream", "dmix", "iec958"};

// The "type" of a PCM defined in the configuration, when it can be read.
std::optional<std::string> pcm_type(const char* name) {
  snd_config_t* top = nullptr;
  // Takes a reference on the configuration tree, so that an update by another thread cannot free
  // it during the search; every path after this must release it.
  if (snd_config_update_ref(&top) < 0) return std::nullopt;
  std::optional<std::string> out;
  snd_config_t* def = nullptr;
  if (snd_config_search_definition(top, "pcm", name, &def) >= 0) {
    snd_config_t* type = nullptr;
    const char* text = nullptr;
    if (snd_config_search(def, "type", &type) >= 0 && snd_config_get_string(type, &text) >= 0 && text != nullptr) {
      // Copied now, because `text` points into `def`, which is deleted next.
      out = text;
    }
    snd_config_delete(def);
  }
  snd_config_unref(top);
  return out;
}

// A device that is busy (perhaps with our own capture) still counts.
bool opens_for_capture(const char* name) {
  // Opens directly instead of through `open_capture`, since it needs the numeric code to tell busy
  // from other failures.
  snd_pcm_t* handle = nullptr;
  const int rc = snd_pcm_open(&handle, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc == 0) snd_pcm_close(handle);
  return rc == 0 || rc == -EBUSY;
}

bool offered_definition(const char* name) {
  // The type is checked first so that excluded plug-ins are never opened. A type that cannot be
  // read excludes nothing, and the trial open decides.
  if (auto type = pcm_type(name)) {
    for (std::string_view no : kNotInputTypes) {
      if (*type == no) return false;
    }
  }
  return opens_for_capture(name);
}

class AlsaHost final : public AudioHost {
public:
  std::string_view backend_name() const override { return "ALSA"; }

  util::Result<std::vector<std::shared_ptr<HostDevice>>, std::string> devices() override {
    silence_alsa_once();
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) return util::err(alsa_text(rc));
    std::vector<std::shared_ptr<HostDevice>> out;
    for (void** h = hints; *h != nullptr; ++h) {
      // Each hint string is a heap copy or null, and is freed at the end of the pass; the device
      // keeps its own copies.
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      if (name != nullptr && std::strcmp(name, "null") != 0) {
        // No IOID means both directions.
        bool input = ioid == nullptr || std::strcmp(ioid, "Input") == 0;
        if (input) {
          // "plughw:CARD=USB,DEV=0" stays an input unopened, "hdmi:..." is ruled out by name, and
          // only a name like "studio_mic" costs a trial open.
          switch (hint_kind(name)) {
            case HintKind::CardCapture: break;
            case HintKind::CardOther: input = false; break;
            case HintKind::Definition: input = offered_definition(name); break;
          }
        }
        // Devices that cannot capture are listed too, with `supports_input()` false; filtering is
        // left to the caller.
        out.push_back(std::make_shared<AlsaDevice>(name, desc != nullptr ? desc : "", input));
      }
      std::free(name);
      std::free(desc);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  std::shared_ptr<HostDevice> default_input_device() override {
    // "default" is what the system's ALSA configuration routes to; it counts
    // as present only when it can be opened for capture.
    auto pcm = open_capture("default");
    if (!pcm) return nullptr;
    return std::make_shared<AlsaDevice>("default", "Default ALSA capture device", true);
  }

  util::Result<std::unique_ptr<HostStream>, std::string> build_input_stream(const HostDevice& device,
                                                                            const StreamRequest& request,
                                                                            DataCallback data,
                                                                            ErrorCallback error) override {
    // Only an `AlsaDevice` carries a PCM name to open, so a device of another host layer is
    // refused.
    const auto* alsa = dynamic_cast<const AlsaDevice*>(&device);
    if (alsa == nullptr) return util::err(std::string("not an ALSA device"));
    const auto format = to_alsa(request.format);
    if (!format) return util::err(fmt::format("unsupported sample format {}", format_name(request.format)));
    // The device is opened without blocking, so building never waits for it
    // and the time-out has nothing to bound here.
    auto pcm = open_capture(alsa->name());
    if (!pcm) return util::err(std::move(pcm).error());
    snd_pcm_t* h = pcm->handle;
    HwParams hw;
    if (hw.p == nullptr) return util::err(std::string("out of memory"));
    // Each step runs only if the one before succeeded, so the text returned belongs to the first
    // failure.
    int rc = snd_pcm_hw_params_any(h, hw.p);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(h, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(h, hw.p, *format);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(h, hw.p, request.channels);
    // The exact rate or an error: a nearby rate would go unnoticed by the caller, who gets only
    // the stream back.
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(h, hw.p, request.sample_rate, 0);
    // 10 ms in frames: 480 at 48000 Hz, 441 at 44100 Hz. The floor of 32 matters only below 3200
    // Hz.
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(request.sample_rate / 100, 32);
    int dir = 0;
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_size_near(h, hw.p, &period, &dir);
    if (rc >= 0) rc = snd_pcm_hw_params(h, hw.p);
    // Read back after the configuration is committed, because the stream sizes its buffer and its
    // reads by the real period.
    if (rc >= 0) rc = snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);
    if (rc >= 0) rc = snd_pcm_prepare(h);
    if (rc < 0) return util::err(alsa_text(rc));
    return std::unique_ptr<HostStream>(std::make_unique<AlsaStream>(std::move(pcm).value(), request.format,
                                                                    request.channels, period, std::move(data),
                                                                    std::move(error)));
  }
};

}  // namespace

HintKind hint_kind(std::string_view name) {
  // The colon decides: "default" is a definition, while "default:CARD=USB" is a card's capture
  // form.
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return HintKind::Definition;
  const std::string_view form = name.substr(0, colon);
  for (std::string_view f : kCardCaptureForms) {
    if (form == f) return HintKind::CardCapture;
  }
  return HintKind::CardOther;
}

std::shared_ptr<HostDevice> alsa_device(std::string name) {
  // Name and description are the same text, and nothing is opened here: a wrong name shows up only
  // when the device is queried or built into a stream.
  std::string desc = name;
  return std::make_shared<AlsaDevice>(std::move(name), std::move(desc), true);
}

AudioHost& alsa_host() {
  // Built on the first call, which the language makes thread-safe, and kept until the process
  // exits, so the reference may be held.
  static AlsaHost host;
  return host;
}

}  // namespace kestrun_broadcaster_core::audio::capture
