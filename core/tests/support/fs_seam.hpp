#pragma once
// Test helpers over the file-system seam (util/fs_ops.hpp).

#include "util/fs_ops.hpp"

#include <filesystem>

namespace kb_test {

// Counts the opens of one path while it lives; every call is the real one.
class OpenCounter {
public:
  explicit OpenCounter(std::filesystem::path path) : seam_(ops()) {
    path_ = std::move(path);
    opens_ = 0;
  }
  int opens() const { return opens_; }

private:
  static kestrun_broadcaster_core::util::FsOps ops() {
    auto o = kestrun_broadcaster_core::util::default_fs_ops();
    o.open = [](const char* p, int flags, unsigned mode) {
      if (path_ == p) ++opens_;
      return kestrun_broadcaster_core::util::default_fs_ops().open(p, flags, mode);
    };
    return o;
  }
  static inline std::filesystem::path path_;
  static inline int opens_ = 0;
  kestrun_broadcaster_core::util::ScopedFsOpsForTesting seam_;
};

}  // namespace kb_test
