#include "test_clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kest_launcher_core/task.hpp"
#include "kest_launcher_core/testing.hpp"
#include "kest_platform/fatal.hpp"

namespace kest_launcher_core {

namespace test_clock {

namespace {

// The one test clock of the process. It is never freed, so that a wait that outlives its
// ManualClock (a detached thread at exit) never meets a destroyed mutex.
struct State {
  std::mutex mutex;
  // Notified when the time moves, a wait begins or the clock goes away.
  std::condition_variable_any changed;
  bool running = false;
  Clock::time_point now;
  std::uint64_t moves = 0;
  // The waits that have looked at the time since it last moved.
  std::list<Wait*> waiting;

  void list(Wait& wait) {
    wait.at = waiting.insert(waiting.end(), &wait);
    wait.listed = true;
    changed.notify_all();
  }
  void unlist(Wait& wait) {
    if (!wait.listed) return;
    waiting.erase(wait.at);
    wait.listed = false;
  }
  // Every wait is woken and counts as waiting again only once it has looked at the time.
  void wake_all() {
    for (Wait* wait : waiting) {
      wait->listed = false;
      if (wait->wake != nullptr) (*wait->wake)();
    }
    waiting.clear();
    changed.notify_all();
  }
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

// Read without the lock on every call of task::now(): the steady clock needs nothing more.
std::atomic<bool> running{false};

}  // namespace

std::optional<bool> sleep_until(const std::stop_token& stop, Clock::time_point deadline) {
  if (!running.load(std::memory_order_acquire)) return std::nullopt;
  State& s = state();
  std::unique_lock lock(s.mutex);
  Wait self(deadline);
  while (s.running) {
    if (stop.stop_requested()) return false;
    if (s.now >= deadline) return true;
    s.list(self);
    const std::uint64_t seen = s.moves;
    s.changed.wait(lock, stop, [&] { return s.moves != seen || !s.running; });
    s.unlist(self);
  }
  return std::nullopt;
}

Waiting::Waiting(Clock::time_point deadline, std::function<void()> wake)
    : wake_(std::move(wake)), wait_(deadline, &wake_) {
  if (!running.load(std::memory_order_acquire)) return;
  State& s = state();
  const std::lock_guard lock(s.mutex);
  if (!s.running) return;
  by_test_clock_ = true;
  s.list(wait_);
}

Waiting::~Waiting() {
  if (!by_test_clock_) return;
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.unlist(wait_);
}

}  // namespace test_clock

std::chrono::steady_clock::time_point task::now() {
  using Clock = std::chrono::steady_clock;
  if (!test_clock::running.load(std::memory_order_acquire)) return Clock::now();
  auto& s = test_clock::state();
  const std::lock_guard lock(s.mutex);
  return s.running ? s.now : Clock::now();
}

namespace testing {

ManualClock::ManualClock() {
  auto& s = test_clock::state();
  const std::lock_guard lock(s.mutex);
  KEST_CHECK(!s.running, "a second test clock while one runs");
  s.running = true;
  s.now = Clock::now();
  test_clock::running.store(true, std::memory_order_release);
}

ManualClock::~ManualClock() {
  auto& s = test_clock::state();
  const std::lock_guard lock(s.mutex);
  s.running = false;
  test_clock::running.store(false, std::memory_order_release);
  s.wake_all();
}

ManualClock::Clock::time_point ManualClock::now() const {
  auto& s = test_clock::state();
  const std::lock_guard lock(s.mutex);
  return s.now;
}

void ManualClock::advance(Clock::duration by) {
  KEST_CHECK(by >= Clock::duration::zero(), "the test clock cannot go back");
  auto& s = test_clock::state();
  const std::lock_guard lock(s.mutex);
  s.now += by;
  ++s.moves;
  s.wake_all();
}

bool ManualClock::wait_for_waiter(Clock::time_point deadline) const {
  auto& s = test_clock::state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, HANG_GUARD, [&] {
    return std::any_of(s.waiting.begin(), s.waiting.end(),
                       [&](const test_clock::Wait* wait) { return wait->deadline == deadline; });
  });
}

}  // namespace testing

}  // namespace kest_launcher_core
