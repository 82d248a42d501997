#include "kest_launcher_core/task.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <list>

#include "kest_launcher_core/testing.hpp"
#include "task_pool.hpp"
#include "test_clock.hpp"

namespace kest_launcher_core::task {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {

std::string start_failure(const std::system_error& error) {
  return fmt::format("failed to start a thread: {}", error.what());
}

void report_detached_failure(std::string_view description) noexcept {
  std::fputs(fmt::format("detached task failed: {}\n", description).c_str(), stderr);
  std::fflush(stderr);
}

namespace {

// The threads blocked in the waits of this runtime (CountedWait), and who waits for their count.
struct Blocked {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

Blocked& blocked() {
  // Never freed: a detached thread may still wait while the process exits.
  static Blocked* const instance = new Blocked;
  return *instance;
}

}  // namespace

CountedWait::CountedWait() {
  Blocked& b = blocked();
  const std::lock_guard lock(b.mutex);
  ++b.count;
  b.changed.notify_all();
}

CountedWait::~CountedWait() {
  Blocked& b = blocked();
  const std::lock_guard lock(b.mutex);
  --b.count;
  b.changed.notify_all();
}

}  // namespace detail

bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  if (stop.stop_requested()) return false;
  if (const auto by_test_clock = test_clock::sleep_until(stop, deadline)) return *by_test_clock;
  // A deadline already passed returns at once: a wait on the condition variable would cost a
  // timer tick of the system (milliseconds on Windows) even then.
  if (std::chrono::steady_clock::now() >= deadline) return true;
  // A private mutex and condition variable: only the stop callback ever notifies it, and the
  // predicate holds only once a stop was requested, so this waits out the deadline otherwise.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  const detail::CountedWait counted;
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration) {
  using Clock = std::chrono::steady_clock;
  const auto now = task::now();
  // A duration beyond the clock's range sleeps until the end of time instead of overflowing.
  const auto deadline =
      duration > Clock::time_point::max() - now ? Clock::time_point::max() : now + duration;
  return sleep_until(std::move(stop), deadline);
}

Interval::Interval(std::chrono::steady_clock::duration period) : period_(period), next_(now()) {
  KEST_CHECK(period > std::chrono::steady_clock::duration::zero(),
             "an interval timer needs a positive period");
}

bool Interval::tick(std::stop_token stop) {
  // A deadline already in the past returns at once: that is how missed ticks catch up.
  if (!sleep_until(std::move(stop), next_)) return false;
  next_ += period_;
  return true;
}

// Free permits and a FIFO queue of waiters. A released permit goes straight to the oldest
// waiter (its `granted` flag), so a permit is never taken by a newcomer while others wait,
// and each release wakes exactly one thread.
struct Semaphore::State {
  struct Waiter {
    std::condition_variable_any wake;
    bool granted = false;
  };

  explicit State(std::size_t permits) : available(permits) {}

  // Called with `mutex` held.
  void release_locked() {
    if (!waiters.empty()) {
      Waiter* next = waiters.front();
      waiters.pop_front();
      next->granted = true;
      next->wake.notify_one();
    } else {
      ++available;
    }
  }

  std::mutex mutex;
  std::size_t available;
  std::list<Waiter*> waiters;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Permit old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->mutex);
  state_->release_locked();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  if (stop.stop_requested()) return std::nullopt;
  if (state_->available > 0 && state_->waiters.empty()) {
    --state_->available;
    return Permit(state_);
  }
  State::Waiter waiter;
  auto position = state_->waiters.insert(state_->waiters.end(), &waiter);
  {
    const detail::CountedWait counted;
    waiter.wake.wait(lock, stop, [&] { return waiter.granted; });
  }
  if (!waiter.granted) {
    state_->waiters.erase(position);
    return std::nullopt;
  }
  if (stop.stop_requested()) {
    // Granted and cancelled at the same moment: cancellation wins, the permit moves on.
    state_->release_locked();
    return std::nullopt;
  }
  return Permit(state_);
}

}  // namespace kest_launcher_core::task

namespace kest_launcher_core::testing {

bool wait_for_blocked(std::size_t count) {
  auto& b = task::detail::blocked();
  std::unique_lock lock(b.mutex);
  return b.changed.wait_for(lock, HANG_GUARD, [&] { return b.count == count; });
}

}  // namespace kest_launcher_core::testing
