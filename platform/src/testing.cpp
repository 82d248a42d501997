/*
 * Keeps one process-wide callback that busy_rename_seen runs each time it is called. A
 * BusyRenameWatch installs the callback when constructed and clears it when destroyed, all under
 * one mutex, so at most one watch exists at a time.
 */
#include "kest_platform/testing.hpp"

#include <mutex>

#include "busy_rename.hpp"
#include "kest_platform/fatal.hpp"

namespace kest_platform {

namespace {

struct Watch {
  std::mutex mutex;
  std::function<void()> on_busy;
};

Watch& watch() {
  // Never freed: a rename on a thread that outlives the exit's destructors finds it intact.
  static Watch* const instance = new Watch;
  return *instance;
}

}  // namespace

void detail::busy_rename_seen() {
  Watch& w = watch();
  const std::lock_guard lock(w.mutex);
  // The callback runs with the mutex held, so it must not construct or destroy a watch.
  if (w.on_busy) w.on_busy();
}

testing::BusyRenameWatch::BusyRenameWatch(std::function<void()> on_busy) {
  KEST_CHECK(on_busy != nullptr, "a rename watch needs a function");
  Watch& w = watch();
  const std::lock_guard lock(w.mutex);
  KEST_CHECK(w.on_busy == nullptr, "a second rename watch while one exists");
  w.on_busy = std::move(on_busy);
}

testing::BusyRenameWatch::~BusyRenameWatch() {
  Watch& w = watch();
  const std::lock_guard lock(w.mutex);
  w.on_busy = nullptr;
}

}  // namespace kest_platform
