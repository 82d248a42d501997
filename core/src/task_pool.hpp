#pragma once
// The task primitives that only the core itself uses, on the runtime of
// kest_launcher_core/task.hpp (its design notes hold for these too):
//   - run_blocking: the blocking pool. Each call gets a fresh thread (blocking work here is
//     rare and long: the verification of an update), returned as a JoinHandle<T>; waiting for
//     it needs no lock and blocks only the waiting thread.
//   - TaskSet<T>: one thread per task, each with its own stop source; join_next() gives
//     outcomes in order of completion; cancel_all() stops every task still in the set; the
//     destructor cancels and joins whatever is left.
//   - Semaphore: a cancellable counting semaphore, first come first served.
//   - Interval: a periodic timer on task::now().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kest_launcher_core/task.hpp"

namespace kest_launcher_core::task {

// Runs blocking work, fn() returning T (or void), on a thread of its own (the blocking pool).
// The handle's join() waits for it; request_stop() has no effect on it.
template <class F>
auto run_blocking(F&& fn) -> JoinHandle<detail::task_value_t<std::decay_t<F>>> {
  return spawn([body = std::decay_t<F>(std::forward<F>(fn))](std::stop_token) mutable {
    return std::invoke(body);
  });
}

// A periodic timer on now(). The first tick fires at once (at the construction instant); tick k
// is due at start + k·period. A waiter that falls behind gets the missed ticks back to back until
// it has caught up with the schedule: no tick is skipped.
class Interval {
 public:
  // A period that is not positive is a programming error (fatal).
  explicit Interval(std::chrono::steady_clock::duration period);
  // Waits for the next tick: true when it fired, false when cancelled.
  bool tick(std::stop_token stop);

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// A counting semaphore whose acquire can be cancelled. Waiters are served in arrival order.
// Permits keep the semaphore's state alive, so a permit may outlive its semaphore.
class Semaphore {
 private:
  struct State;

 public:
  // One permit taken from the semaphore, given back when the permit is destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for a permit: the permit, or nullopt when cancelled (also when the stop was
  // requested before the call).
  std::optional<Permit> acquire(std::stop_token stop);

 private:
  std::shared_ptr<State> state_;
};

// A set of tasks joined in order of completion. Each task gets a stop token of its own.
// Not copyable; destroying the set cancels every task left in it and waits for them.
template <class T>
class TaskSet {
 public:
  TaskSet() : state_(std::make_unique<State>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      shutdown();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { shutdown(); }

  // Starts fn(std::stop_token) returning T or Result<T> (for T = void also void) in the set.
  template <class F>
  void spawn(F&& fn) {
    static_assert(std::is_same_v<detail::task_value_t<std::decay_t<F>, std::stop_token>, T>,
                  "the task's value type must be the set's");
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    const std::uint64_t id = state.next_id++;
    Entry& entry = state.entries[id];
    std::stop_token token = entry.stop.get_token();
    try {
      // The thread reports its end under the set's lock, which is held until it is stored.
      entry.thread = std::thread(
          [&state, id, token,
           body = std::optional<std::decay_t<F>>(std::forward<F>(fn))]() mutable noexcept {
            auto outcome = detail::run_catching<T>(*body, token);
            body.reset();
            std::lock_guard done_lock(state.mutex);
            state.done.emplace_back(id, std::move(outcome));
            state.ready.notify_one();
          });
    } catch (const std::system_error& error) {
      state.done.emplace_back(id, Outcome<T>::failed(detail::start_failure(error)));
      state.ready.notify_one();
    }
  }

  // Waits for the next task to end and gives its outcome; nullopt when the set is empty.
  std::optional<Outcome<T>> join_next() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.entries.empty()) return std::nullopt;
    state.ready.wait(lock, [&] { return !state.done.empty() || state.entries.empty(); });
    if (state.done.empty()) return std::nullopt;  // another caller took the last one
    auto [id, outcome] = std::move(state.done.front());
    state.done.pop_front();
    auto node = state.entries.extract(id);
    if (state.entries.empty()) state.ready.notify_all();
    lock.unlock();
    if (node.mapped().thread.joinable()) node.mapped().thread.join();
    return std::move(outcome);
  }

  // Requests a stop of every task in the set; does not wait (join_next drains them). The
  // stops are requested outside the set's lock, since they run the tasks' stop callbacks.
  void cancel_all() {
    std::vector<std::stop_source> sources;
    {
      std::lock_guard lock(state_->mutex);
      sources.reserve(state_->entries.size());
      for (auto& [id, entry] : state_->entries) sources.push_back(entry.stop);
    }
    for (auto& source : sources) source.request_stop();
  }

  // Tasks started and not yet joined.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Entry {
    std::stop_source stop;
    std::thread thread;
  };
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::map<std::uint64_t, Entry> entries;                 // every task not yet joined
    std::deque<std::pair<std::uint64_t, Outcome<T>>> done;  // ended, in order of completion
    std::uint64_t next_id = 0;
  };

  void shutdown() noexcept {
    if (state_ == nullptr) return;
    std::map<std::uint64_t, Entry> entries;
    {
      std::lock_guard lock(state_->mutex);
      entries.swap(state_->entries);
    }
    for (auto& [id, entry] : entries) entry.stop.request_stop();
    for (auto& [id, entry] : entries) {
      if (entry.thread.joinable()) entry.thread.join();
    }
    state_.reset();
  }

  std::unique_ptr<State> state_;
};

}  // namespace kest_launcher_core::task
