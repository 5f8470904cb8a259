#pragma once
// Test seam of the core's outputs: the product never includes this header.

#include "encoder/lame.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace kestrun_broadcaster_core::core {

using EncoderFactory =
    std::function<util::Result<encoder::lame::Mp3Encoder, std::string>(std::uint32_t kbps, std::uint32_t rate)>;

// While it lives, the core creates its MP3 encoders through `fn`, so a test
// can make one bit rate fail. Scopes do not overlap.
class ScopedEncoderFactoryForTesting {
public:
  explicit ScopedEncoderFactoryForTesting(EncoderFactory fn);
  ~ScopedEncoderFactoryForTesting();
  ScopedEncoderFactoryForTesting(const ScopedEncoderFactoryForTesting&) = delete;
  ScopedEncoderFactoryForTesting& operator=(const ScopedEncoderFactoryForTesting&) = delete;

private:
  EncoderFactory previous_;
};

}  // namespace kestrun_broadcaster_core::core
