#pragma once
// Asynchronous task primitives of the launcher core: tasks on threads of their own, awaited
// (spawn, JoinHandle) or not (spawn_detached), how a task ended (Outcome), the clock that the
// core's waits go by and the sleeps on it. The single-value channel is in watch.hpp; the
// blocking pool, task sets, the semaphore and the interval timer, which only the core itself
// uses, are in its src/task_pool.hpp.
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
//     is never stopped). Used for the command tasks and the update task.
//   - spawn: a joinable thread behind a JoinHandle<T>; join() gives the task's Outcome<T>.
//     Like std::jthread, destroying a handle that was neither joined nor detached requests a
//     stop and joins, so an awaited task never outlives its handle by accident. Used for the
//     progress forwarder (joined by the update task) and the progress tickers.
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
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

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
// Restricts constructors to the runtime's factories.
struct Key {
  explicit Key() = default;
};
// Counts its thread as blocked in one of the runtime's waits (a sleep, a semaphore's acquire, a
// watch receiver's changed()) while it exists, from just before the wait begins, once the thread
// has found that it must wait; testing::wait_for_blocked reads the count
// (kest_launcher_core/testing.hpp).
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

  // Used by spawn.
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

// The time that the sleeps below and the interval timers go by, and the HTTP client's read
// time-out: the steady clock's, unless a test's ManualClock (kest_launcher_core/testing.hpp)
// stands in for it.
std::chrono::steady_clock::time_point now();

// Sleeps until the deadline (on now()) or until a stop is requested, whichever comes first. True
// when the deadline was reached, false when cancelled (also when the stop was requested before).
bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration);

}  // namespace kest_launcher_core::task
