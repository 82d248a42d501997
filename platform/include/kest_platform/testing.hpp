#pragma once
// Test support of the platform layer: a view of the rename's retries, which only a test needs.

#include <functional>

namespace kest_platform::testing {

// While it exists, `on_busy` runs on the renaming thread each time rename_replacing has found
// the file it replaces held open and is about to try again, before that next try. Only a system
// whose rename cannot replace an open file does that (Windows without the POSIX rename, as under
// wine). One at a time: a second is fatal.
class BusyRenameWatch {
 public:
  explicit BusyRenameWatch(std::function<void()> on_busy);
  ~BusyRenameWatch();
  BusyRenameWatch(const BusyRenameWatch&) = delete;
  BusyRenameWatch& operator=(const BusyRenameWatch&) = delete;
};

}  // namespace kest_platform::testing
