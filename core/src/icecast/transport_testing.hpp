#pragma once
// Test seam of the source transport: the product never includes this header.

#include "util/result.hpp"

#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::icecast::transport {

// What a resolver answers for (host, port): the addresses in order, or the
// resolver's error text.
using ResolveFn = std::function<util::Result<std::vector<sockaddr_storage>, std::string>(std::string_view host,
                                                                                         std::uint16_t port)>;

// While it lives, `connect_tcp` resolves through `fn` instead of the system
// resolver, so a test can give "no address" or a failure without asking a
// name server. Scopes must not overlap with connections on other threads.
class ScopedResolverForTesting {
public:
  explicit ScopedResolverForTesting(ResolveFn fn);
  ~ScopedResolverForTesting();
  ScopedResolverForTesting(const ScopedResolverForTesting&) = delete;
  ScopedResolverForTesting& operator=(const ScopedResolverForTesting&) = delete;

private:
  ResolveFn previous_;
};

}  // namespace kestrun_broadcaster_core::icecast::transport
