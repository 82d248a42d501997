#pragma once
// Asynchronous task primitives of the launcher core.
//
// Design
// ------
// Every task runs on an operating-system thread of its own; there is no scheduler. Tasks are
// cancelled cooperatively through C++20 std::stop_token: a task is handed a token and only the
// waiting points below look at it, each of which wakes at once when a stop is requested:
//   - sleep_for / sleep_until          (std::condition_variable_any waiting on the token),
//   - Interval::tick                   (a sleep until the next scheduled tick),
//   - Semaphore::acquire               (each waiter sleeps on its own condition variable),
//   - watch::Receiver::changed         (the channel's condition variable),
//   - network waits of the HTTP client (a std::stop_callback wakes its transfer).
// Nothing else is interrupted, so a task that is cancelled always stops at one of these
// points and never in the middle of work that has no waiting point.
//
// Threads:
//   - spawn_detached: a detached thread; nobody waits for it and nothing cancels it (its token
//     is never stopped). Used for the command tasks and the progress forwarder.
//   - spawn: a joinable thread behind a JoinHandle<T>; join() gives the task's Outcome<T>.
//     Like std::jthread, destroying a handle that was neither joined nor detached requests a
//     stop and joins, so an awaited task never outlives its handle by accident.
//   - run_blocking: the blocking pool. Each call gets a fresh thread (blocking work here is
//     rare and long: the verification of an update), returned as a JoinHandle<T>; waiting for
//     it needs no lock and blocks only the waiting thread.
//   - TaskSet<T>: one thread per task, each with its own stop source; join_next() gives
//     outcomes in order of completion; cancel_all() stops every task still in the set; the
//     destructor cancels and joins whatever is left.
//
// Outcomes: a task ends with a value, with a failure (an exception escaped it: its what() text,
// or "unknown exception") or cancelled. A task reports "cancelled" by returning
// task::Result<T> (std::expected<T, task::Cancelled>) with task::cancelled(), typically when a
// waiting point returned false; a task whose function returns a plain T (or void) always ends
// with a value or a failure. A thread that cannot be created is a failure of that task, with
// the text "failed to start a thread: ..." (for spawn_detached, which has nobody to report to,
// it is fatal).
//
// Everything here is thread-safe; no lock is held across a user callback or a wait of
// another primitive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kest_platform/fatal.hpp"

namespace kest_launcher_core::task {

// The marker of a task that observed its stop token and ended without a value.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

// What a cancellable task returns: its value, or Cancelled.
template <class T>
using Result = std::expected<T, Cancelled>;

// `return task::cancelled();` from a task returning Result<T>.
inline std::unexpected<Cancelled> cancelled() {
  return std::unexpected(Cancelled{});
}

// A task that ended by an escaping exception, with the exception's description.
struct Failure {
  std::string description;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The description of the exception being handled (inside a catch): what() or "unknown
// exception". The text of a task's Failure, and of every exception turned into an error.
std::string describe_current_exception();

namespace detail {
// The text of a failure to create a thread.
std::string start_failure(const std::system_error& error);
// Reports a detached task's escaping exception on standard error.
void report_detached_failure(std::string_view description) noexcept;
// Restricts constructors to this header's factories.
struct Key {
  explicit Key() = default;
};
// Counts its thread as blocked in one of the waits below while it exists, from just before the
// wait begins, once the thread has found that it must wait; testing::wait_for_blocked reads the
// count (kest_launcher_core/testing.hpp).
class CountedWait {
 public:
  CountedWait();
  ~CountedWait();
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;
};
}  // namespace detail

// How a task ended: value, failure or cancelled. For T = void the value is std::monostate.
template <class T>
class Outcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static Outcome ok(Value value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  static Outcome failed(std::string description) {
    return Outcome(std::in_place_index<1>, Failure{std::move(description)});
  }
  static Outcome cancelled() { return Outcome(std::in_place_index<2>, Cancelled{}); }

  bool is_ok() const noexcept { return state_.index() == 0; }
  bool is_failure() const noexcept { return state_.index() == 1; }
  bool is_cancelled() const noexcept { return state_.index() == 2; }

  // The value of an ok outcome; asking another outcome for it is a programming error (fatal).
  Value& value() & { return *check(std::get_if<0>(&state_), "value() of a task without value"); }
  const Value& value() const& {
    return *check(std::get_if<0>(&state_), "value() of a task without value");
  }
  Value&& value() && { return std::move(value()); }
  // The escaping exception's description of a failed outcome (fatal for the others).
  const std::string& failure() const {
    return check(std::get_if<1>(&state_), "failure() of a task that did not fail")->description;
  }

 private:
  template <std::size_t I, class... A>
  explicit Outcome(std::in_place_index_t<I> index, A&&... a)
      : state_(index, std::forward<A>(a)...) {}
  template <class P>
  static P* check(P* p, std::string_view what) {
    KEST_CHECK(p != nullptr, what);
    return p;
  }
  std::variant<Value, Failure, Cancelled> state_;
};

namespace detail {

template <class R>
struct ResultTraits {
  using value_type = R;
  static constexpr bool cancellable = false;
};
template <class T>
struct ResultTraits<std::expected<T, Cancelled>> {
  using value_type = T;
  static constexpr bool cancellable = true;
};

// The value type of a task whose function is F called with Args.
template <class F, class... Args>
using task_value_t =
    typename ResultTraits<std::remove_cvref_t<std::invoke_result_t<F&, Args...>>>::value_type;

// Calls the task's function and turns its return or its escaping exception into an Outcome.
template <class T, class F, class... Args>
Outcome<T> run_catching(F& fn, Args&&... args) noexcept {
  try {
    using R = std::remove_cvref_t<std::invoke_result_t<F&, Args...>>;
    if constexpr (ResultTraits<R>::cancellable) {
      auto result = std::invoke(fn, std::forward<Args>(args)...);
      if (!result.has_value()) return Outcome<T>::cancelled();
      if constexpr (std::is_void_v<T>) {
        return Outcome<T>::ok(std::monostate{});
      } else {
        return Outcome<T>::ok(std::move(*result));
      }
    } else if constexpr (std::is_void_v<T>) {
      std::invoke(fn, std::forward<Args>(args)...);
      return Outcome<T>::ok(std::monostate{});
    } else {
      return Outcome<T>::ok(std::invoke(fn, std::forward<Args>(args)...));
    }
  } catch (...) {
    return Outcome<T>::failed(describe_current_exception());
  }
}

template <class T>
struct HandleState {
  std::stop_source stop;
  std::optional<Outcome<T>> outcome;  // written by the task before `finished` is set
  std::atomic<bool> finished{false};
};

}  // namespace detail

// The handle of an awaited task. Move-only. Destroying a handle that was neither joined nor
// detached requests a stop and waits for the task (like std::jthread).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { reset(); }

  // True until the task was joined or detached.
  bool joinable() const noexcept { return state_ != nullptr; }
  // True once the task has ended (its outcome is ready; join() will not wait long).
  bool is_finished() const noexcept {
    return state_ != nullptr && state_->finished.load(std::memory_order_acquire);
  }
  // Asks the task to stop at its next waiting point; does not wait.
  void request_stop() noexcept {
    if (state_ != nullptr) state_->stop.request_stop();
  }
  // Waits until the task's thread has ended and gives its outcome. Fatal without a task.
  Outcome<T> join() {
    KEST_CHECK(state_ != nullptr, "join() of a task handle without a task");
    if (thread_.joinable()) thread_.join();
    auto state = std::move(state_);
    return std::move(*state->outcome);
  }
  // Lets the task run on unobserved.
  void detach() noexcept {
    if (thread_.joinable()) thread_.detach();
    state_.reset();
  }

  // Used by spawn and run_blocking.
  JoinHandle(detail::Key, std::shared_ptr<detail::HandleState<T>> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}

 private:
  void reset() noexcept {
    if (state_ == nullptr) return;
    state_->stop.request_stop();
    if (thread_.joinable()) thread_.join();
    state_.reset();
  }

  std::shared_ptr<detail::HandleState<T>> state_;
  std::thread thread_;
};

// Starts an awaited task: fn(std::stop_token) returning T, Result<T> or void.
template <class F>
auto spawn(F&& fn) -> JoinHandle<detail::task_value_t<std::decay_t<F>, std::stop_token>> {
  using T = detail::task_value_t<std::decay_t<F>, std::stop_token>;
  auto state = std::make_shared<detail::HandleState<T>>();
  std::stop_token token = state->stop.get_token();
  try {
    std::thread thread(
        [state, token,
         body = std::optional<std::decay_t<F>>(std::forward<F>(fn))]() mutable noexcept {
          auto outcome = detail::run_catching<T>(*body, token);
          body.reset();  // what the task owned is gone before anyone sees it ended
          state->outcome.emplace(std::move(outcome));
          state->finished.store(true, std::memory_order_release);
        });
    return JoinHandle<T>(detail::Key(), std::move(state), std::move(thread));
  } catch (const std::system_error& error) {
    state->outcome.emplace(Outcome<T>::failed(detail::start_failure(error)));
    state->finished.store(true, std::memory_order_release);
    return JoinHandle<T>(detail::Key(), std::move(state), std::thread());
  }
}

// Runs blocking work, fn() returning T (or void), on a thread of its own (the blocking pool).
// The handle's join() waits for it; request_stop() has no effect on it.
template <class F>
auto run_blocking(F&& fn) -> JoinHandle<detail::task_value_t<std::decay_t<F>>> {
  return spawn([body = std::decay_t<F>(std::forward<F>(fn))](std::stop_token) mutable {
    return std::invoke(body);
  });
}

// Starts a task that nobody waits for: fn(std::stop_token) or fn(). Its token is never
// stopped. An escaping exception is reported on standard error; a thread that cannot be
// created is fatal.
template <class F>
void spawn_detached(F&& fn) {
  try {
    std::thread([body = std::decay_t<F>(std::forward<F>(fn))]() mutable noexcept {
      auto call = [&] {
        if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
          (void)std::invoke(body, std::stop_token());
        } else {
          (void)std::invoke(body);
        }
      };
      Outcome<void> outcome = detail::run_catching<void>(call);
      if (outcome.is_failure()) detail::report_detached_failure(outcome.failure());
    }).detach();
  } catch (const std::system_error& error) {
    kest_platform::fatal(detail::start_failure(error));
  }
}

// The time that the sleeps and interval timers below go by, and the HTTP client's read
// time-out: the steady clock's, unless a test's ManualClock (kest_launcher_core/testing.hpp)
// stands in for it.
std::chrono::steady_clock::time_point now();

// Sleeps until the deadline (on now()) or until a stop is requested, whichever comes first. True
// when the deadline was reached, false when cancelled (also when the stop was requested before).
bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration);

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

// A single-value channel with versions. Every send replaces the value and bumps the version;
// a receiver remembers the version it has last seen. The channel closes when the last Sender
// is gone; a value sent before that is still reported as a change first.
namespace watch {

namespace detail {
template <class T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  std::condition_variable_any changed;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copies share the channel; the channel closes when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) noexcept : shared_(other.shared_) { add(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { drop(); }

  // Replaces the value and wakes the receivers. Without any receiver left the value is
  // discarded; the result says whether it was stored and may be ignored.
  bool send(T value) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) return false;
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->changed.notify_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) noexcept
      : shared_(std::move(shared)) {}

  void add() noexcept {
    if (shared_ == nullptr) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void drop() noexcept {
    if (shared_ == nullptr) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->changed.notify_all();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// The receiving end. A copy starts with the same last-seen version.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) noexcept : shared_(other.shared_), seen_(other.seen_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (shared_ == nullptr) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // A copy of the current value, marking its version seen (one step under the lock).
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  // True when a version newer than the last seen one exists.
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }
  // Waits until a version newer than the last seen one exists, marks it seen and gives true.
  // Gives false when the channel is closed with no unseen version left, or when cancelled.
  bool changed(std::stop_token stop) {
    std::unique_lock lock(shared_->mutex);
    const auto ready = [&] { return shared_->version != seen_ || shared_->senders == 0; };
    if (!ready()) {
      const task::detail::CountedWait counted;
      shared_->changed.wait(lock, stop, ready);
    }
    if (stop.stop_requested()) return false;
    if (shared_->version == seen_) return false;  // closed
    seen_ = shared_->version;
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen) noexcept
      : shared_(std::move(shared)), seen_(seen) {}

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_;
};

// A channel holding `initial`, which the receiver counts as seen.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace watch

}  // namespace kest_launcher_core::task
