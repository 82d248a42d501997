#pragma once
// Test support of the core: a clock that a test moves by hand, and the count of threads blocked
// in the task runtime's waits.

#include <chrono>
#include <cstddef>

namespace kest_launcher_core::testing {

// A bound on every wait of this header: it only keeps a broken test from hanging.
inline constexpr std::chrono::seconds HANG_GUARD{60};

// Stands in for the steady clock, in the whole process while it exists, wherever the core
// measures time: task::now(), the task runtime's sleeps and interval timers (and so the CDN
// retry pauses and the update's progress tickers) and the HTTP client's read time-out. Its time
// starts at the steady clock's and moves only by advance(), so a test decides exactly when each
// of those waits ends, whatever the load. (Connect time-outs stay libcurl's own.)
//
// Create it before the work it drives begins and destroy it once that work has ended: a wait
// that began by the steady clock keeps to it, and a wait still pending when the clock goes
// away goes on by the steady clock towards its deadline. One at a time: a second is fatal.
class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Clock::time_point now() const;

  // Moves the time on by `by` (negative is fatal) and wakes every wait. Each looks at the new
  // time before it counts as waiting again (see wait_for_waiter).
  void advance(Clock::duration by);

  // Blocks until some wait for exactly `deadline` waits on this clock, having looked at its time
  // since it last moved: a sleep or interval tick until that instant, or an HTTP transfer whose
  // last byte came at `deadline` minus its read time-out. False after HANG_GUARD of real time
  // without one.
  bool wait_for_waiter(Clock::time_point deadline) const;
};

// Blocks until exactly `count` threads are blocked in the task runtime's waits: a sleep or an
// interval tick by the steady clock (one on a ManualClock is seen by wait_for_waiter instead), a
// Semaphore's acquire in the queue, a watch receiver's changed() with nothing new. A thread counts
// from the moment it has found that it must wait until it wakes, so a stop or a release that the
// test makes once the count is reached meets the thread in its wait. False after HANG_GUARD of
// real time.
bool wait_for_blocked(std::size_t count);

}  // namespace kest_launcher_core::testing
