#pragma once
// A test item that counts its live instances, to see when queued items are
// destroyed and that none is leaked.

#include <atomic>
#include <utility>

namespace kb_runtime_test {

struct Tracked {
  explicit Tracked(std::atomic<int>& live) : live_(&live) { ++*live_; }
  Tracked(Tracked&& o) noexcept : live_(std::exchange(o.live_, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (live_ != nullptr) --*live_;
  }
  std::atomic<int>* live_;
};

}  // namespace kb_runtime_test
