#pragma once
// Tests point the posts at a loopback service for a scope.

#include <string>

namespace kestrun_broadcaster_app::usage {

class ScopedServiceUrlForTesting {
public:
  explicit ScopedServiceUrlForTesting(std::string url);
  ~ScopedServiceUrlForTesting();
  ScopedServiceUrlForTesting(const ScopedServiceUrlForTesting&) = delete;
  ScopedServiceUrlForTesting& operator=(const ScopedServiceUrlForTesting&) = delete;

private:
  std::string previous_;
};

}  // namespace kestrun_broadcaster_app::usage
