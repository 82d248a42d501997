#pragma once
// The core's side of the test clock (kest_launcher_core/testing.hpp): how the task runtime's
// sleeps and the HTTP client's read watchdog wait while a ManualClock stands in for the steady
// clock. task::now() gives the time itself.

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <stop_token>

namespace kest_launcher_core::test_clock {

using Clock = std::chrono::steady_clock;

// One wait on the test clock: its deadline and, for a wait outside the runtime, how to wake it.
struct Wait {
  explicit Wait(Clock::time_point until, const std::function<void()>* waker = nullptr)
      : deadline(until), wake(waker) {}

  Clock::time_point deadline;
  const std::function<void()>* wake;
  bool listed = false;
  std::list<Wait*>::iterator at;
};

// With a test clock running: sleeps until its time reaches `deadline` (true) or a stop is
// requested (false). None when no test clock runs, or when it was removed during the wait: the
// caller then waits by the steady clock.
std::optional<bool> sleep_until(const std::stop_token& stop, Clock::time_point deadline);

// A wait that the HTTP client does itself (polling its transfer), for `deadline` on task::now().
// Construct it before reading the time: from then on a test clock calls `wake` whenever it
// moves (on the thread that moves it), so a wait that began after the reading still ends.
class Waiting {
 public:
  Waiting(Clock::time_point deadline, std::function<void()> wake);
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  // Whether a test clock runs: the wait then needs no bound of its own, since the clock wakes
  // it when it moves; by the steady clock it lasts until the deadline.
  bool by_test_clock() const noexcept { return by_test_clock_; }

 private:
  std::function<void()> wake_;
  Wait wait_;
  bool by_test_clock_ = false;
};

}  // namespace kest_launcher_core::test_clock
