#pragma once
// Test seam of the asynchronous run time: the product never includes this header.

#include <chrono>

namespace kestrun_broadcaster_core::runtime {

// While it lives, an idle blocking thread ends after `idle` instead of 10 s,
// so a test can have threads ending just as jobs arrive. Read at the start of
// every idle spell.
class BlockingKeepAliveForTesting {
public:
  explicit BlockingKeepAliveForTesting(std::chrono::milliseconds idle);
  ~BlockingKeepAliveForTesting();
  BlockingKeepAliveForTesting(const BlockingKeepAliveForTesting&) = delete;
  BlockingKeepAliveForTesting& operator=(const BlockingKeepAliveForTesting&) = delete;

private:
  long long previous_ms_;
};

}  // namespace kestrun_broadcaster_core::runtime
