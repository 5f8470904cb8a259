/*
 * Stands in for the engine's audio devices and outputs, in memory. `make_fake_input` splits a
 * ring: the consumer goes to the engine in an OpenInput, the producer stays in a FakeFeed that a
 * test or a ToneFeeder thread fills. FakeOpener hands out such inputs by a script kept per device,
 * and records each call. FakeOutput is the other end, a frame queue whose feed goes into an output
 * group and whose frames the test reads. Copies of a feed share one producer and its lock, so test
 * and tone thread may push to the same input.
 */
#include "support/engine_support.hpp"

#include <cmath>
#include <numbers>

namespace kb_engine_test {

namespace {

// Lets a test see when and where the engine closes an input: destruction is the close. The thread
// is stored before the count goes up, so whoever sees the new count also finds the thread that
// made it.
struct FakeLive final : capture::Source::Live {
  explicit FakeLive(std::shared_ptr<CloseLog> log) : log_(std::move(log)) {}
  ~FakeLive() override {
    log_->closed_on.store(std::this_thread::get_id());
    log_->closes.fetch_add(1);
  }
  std::shared_ptr<CloseLog> log_;
};

}  // namespace

// Returns how many samples the ring took, 0 while no input has been made from this feed. The
// health is marked whatever that number is, so a full ring still counts as a device that delivers.
std::size_t FakeFeed::push(const std::vector<float>& samples) {
  std::lock_guard guard(*lock);
  if (!*producer) return 0;
  const std::size_t n = (*producer)->push(samples);
  health->mark_data();
  return n;
}

// An empty ring means the reader took everything. Without a producer the answer is false, so a
// wait on this cannot pass before the input is opened.
bool FakeFeed::all_taken() const {
  std::lock_guard guard(*lock);
  if (!*producer) return false;
  return (*producer)->free_space() == (*producer)->capacity();
}

capture::OpenInput make_fake_input(std::string name, std::uint32_t rate, std::uint16_t channels, FakeFeed& feed,
                                   std::size_t capacity, bool silence_tolerant) {
  auto ring = runtime::SampleRing::create(capacity);
  auto health = capture::InputHealth::create();
  health->mark_data();
  {
    std::lock_guard guard(*feed.lock);
    feed.producer->emplace(std::move(ring.producer));
  }
  // Set on this feed object alone: copy a feed after this call, since an earlier copy would share
  // the producer but keep its old health.
  feed.health = health;
  return capture::OpenInput(capture::Source::host(std::make_unique<FakeLive>(feed.close_log)), std::move(name),
                            std::move(ring.consumer), std::move(health), rate, channels, silence_tolerant);
}

// The thread starts in the initialiser list, so the members it reads must be declared before
// `thread_`.
ToneFeeder::ToneFeeder(FakeFeed feed, std::uint32_t rate, std::uint16_t channels, float amplitude, double frequency)
    : thread_([this, feed, rate, channels, amplitude, frequency]() mutable {
        // Ten milliseconds of frames: at 48000 Hz that is 480, or 960 interleaved samples in
        // stereo.
        const std::size_t per_tick = rate / 100;
        std::vector<float> block(per_tick * channels);
        std::uint64_t frame = 0;
        auto due = Clock::now();
        while (!stop_.load() && !feed.closed()) {
          if (!stop_delivering.load()) {
            // `frame` moves on only while delivering, so after a pause the sine goes on at the
            // phase where it stopped.
            for (std::size_t i = 0; i < per_tick; ++i, ++frame) {
              const double t = static_cast<double>(frame) / rate;
              const float x = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t));
              for (std::size_t c = 0; c < channels; ++c) block[i * channels + c] = x;
            }
            feed.push(block);
          }
          // The due time moves by fixed steps, in pauses too. A late tick is thus made up for, and
          // a pause is not followed by a burst.
          due += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(due);  // paces the fake input in real time
        }
      }) {}

ToneFeeder::~ToneFeeder() {
  stop_.store(true);
  thread_.join();
}

// Owned jointly by the FakeOpener and every closure from `opener()`, so a call still running after
// the FakeOpener is gone has valid state. `lock` guards the maps and lists; the atomics let a hang
// end without it.
struct FakeOpener::State {
  std::mutex lock;
  std::map<std::optional<std::string>, Answer> answers;
  std::map<std::optional<std::string>, FakeFeed> feeds;
  std::vector<Clock::time_point> call_times;
  std::vector<std::thread::id> call_threads;
  std::vector<std::optional<std::string>> call_devices;
  std::vector<std::unique_ptr<ToneFeeder>> tones;
  std::atomic<std::uint64_t> hang_epoch{0};
  std::atomic<bool> gone{false};

  util::Result<capture::OpenInput, std::string> open(const std::optional<std::string>& device) {
    {
      // Recorded before the answer is looked up, so calls that hang or fail count as well.
      std::lock_guard guard(lock);
      call_times.push_back(Clock::now());
      call_threads.push_back(std::this_thread::get_id());
      call_devices.push_back(device);
    }
    // Each round reads the script afresh. A call that hangs while the test sets Open and then
    // calls `release_hangs` goes on to open; if the answer is still Hang, it waits for the next
    // release.
    for (;;) {
      Answer answer;
      {
        std::lock_guard guard(lock);
        auto it = answers.find(device);
        if (it == answers.end()) {
          return util::err("input device \"" + device.value_or("default") + "\" not found");
        }
        // Copied under the lock and used outside it, so a hanging call does not block `set` or the
        // counters.
        answer = it->second;
      }
      switch (answer.kind) {
        case Answer::Kind::Fail:
          return util::err(answer.error);
        case Answer::Kind::Hang: {
          const std::uint64_t epoch = hang_epoch.load();
          // The fake's scripted hang, polling for its release.
          while (hang_epoch.load() == epoch && !gone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (gone.load()) return util::err(std::string("gone"));
          continue;
        }
        case Answer::Kind::Open: {
          FakeFeed feed;
          auto input = make_fake_input(device.value_or("default"), answer.rate, answer.channels, feed, 96000,
                                       answer.silence_tolerant);
          std::lock_guard guard(lock);
          feeds[device] = feed;
          if (answer.tone) tones.push_back(std::make_unique<ToneFeeder>(feed, answer.rate, answer.channels, 0.5f, 1000.0));
          return input;
        }
      }
    }
  }
};

FakeOpener::FakeOpener() : s_(std::make_shared<State>()) {}

// `gone` makes hanging calls return an error. The feeders are moved out under the lock, but their
// threads are joined when `tones` goes at the end, with the lock free.
FakeOpener::~FakeOpener() {
  s_->gone.store(true);
  std::vector<std::unique_ptr<ToneFeeder>> tones;
  {
    std::lock_guard guard(s_->lock);
    tones.swap(s_->tones);
  }
}

void FakeOpener::set(const std::optional<std::string>& device, Answer answer) {
  std::lock_guard guard(s_->lock);
  s_->answers[device] = std::move(answer);
}

// Ends the hangs waiting now; one that begins later reads the new epoch and needs another release.
void FakeOpener::release_hangs() { s_->hang_epoch.fetch_add(1); }

capture::InputOpener FakeOpener::opener() {
  std::shared_ptr<State> s = s_;
  return [s](const std::optional<std::string>& device, bool) { return s->open(device); };
}

int FakeOpener::calls() const {
  std::lock_guard guard(s_->lock);
  return static_cast<int>(s_->call_times.size());
}

// Index i means the same call here, in `call_threads` and in `call_devices`, as `open` appends to
// all three under one lock.
std::vector<Clock::time_point> FakeOpener::call_times() const {
  std::lock_guard guard(s_->lock);
  return s_->call_times;
}

std::vector<std::thread::id> FakeOpener::call_threads() const {
  std::lock_guard guard(s_->lock);
  return s_->call_threads;
}

std::vector<std::optional<std::string>> FakeOpener::call_devices() const {
  std::lock_guard guard(s_->lock);
  return s_->call_devices;
}

// The feed of the latest opening for `device`, or nullopt if none has succeeded.
std::optional<FakeFeed> FakeOpener::last_feed(const std::optional<std::string>& device) const {
  std::lock_guard guard(s_->lock);
  auto it = s_->feeds.find(device);
  if (it == s_->feeds.end()) return std::nullopt;
  return it->second;
}

// Calls count from their start, so this can return true while the n-th is still hanging.
bool FakeOpener::wait_calls(int n, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (calls() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // poll interval
  }
  return true;
}

FakeOutput::FakeOutput(std::uint32_t rate, bool connected) {
  auto q = sink::make_frame_queue(rate, shared);
  feed.emplace(std::move(q.feed));
  frames.emplace(std::move(q.frames));
  shared->connected.store(connected);
}

// Takes the queue's length in frames instead of a rate. Only the argument's type selects between
// the two constructors, so pass a std::size_t.
FakeOutput::FakeOutput(std::size_t capacity, bool connected) {
  auto [tx, rx] = runtime::bounded_channel<Frame>(capacity);
  feed.emplace(std::move(tx), shared);
  frames.emplace(std::move(rx));
  shared->connected.store(connected);
}

std::size_t FakeOutput::drain() {
  std::size_t n = 0;
  while (frames->try_recv()) ++n;
  return n;
}

// Appends to `into` without clearing it, and stops at the first empty read instead of waiting for
// more.
std::size_t FakeOutput::take(std::vector<Frame>& into) {
  std::size_t n = 0;
  for (auto f = frames->try_recv(); f; f = frames->try_recv(), ++n) into.push_back(std::move(*f));
  return n;
}

// The encoder takes the bit rate first, the reverse of the order here. The group gets copies of
// the feeds, so each FakeOutput keeps its own.
audio::OutputGroup make_group(std::uint32_t rate, const std::vector<FakeOutput*>& outputs, std::uint32_t kbps) {
  auto encoder = kestrun_broadcaster_core::encoder::lame::Mp3Encoder::create(kbps, rate);
  audio::OutputGroup group{std::move(encoder).value(), {}};
  for (FakeOutput* o : outputs) group.feeds.push_back(*o->feed);
  return group;
}

}  // namespace kb_engine_test
