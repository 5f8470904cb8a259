#pragma once
// The nearest-rank percentile the benchmarks print their latencies with.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kb_bench {

// `p` in [0, 1]; 0 for no values.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace kb_bench
