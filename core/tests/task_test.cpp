/*
 * Tests the task library's cancellable primitives: stop-token sleeps on the real and the test
 * clock, a fixed-schedule interval timer, a counting semaphore whose permits return on
 * destruction, spawned tasks with join handles, detached tasks and the blocking pool, a set of
 * tasks joined in order of completion, and a watch channel that holds one latest value. Most tests
 * run the call under test on a thread of its own through async and bound every wait with PROMPT,
 * so a hang shows up as a failed expectation. Blocking is confirmed with testing::wait_for_blocked
 * or ManualClock::wait_for_waiter before a stop is requested or the clock is moved, so the stop or
 * advance reaches a wait that has already begun.
 */
#include "kest_launcher_core/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kest_launcher_core/testing.hpp"
#include "kest_launcher_core/watch.hpp"
#include "task_pool.hpp"

namespace task = kest_launcher_core::task;
namespace watch = kest_launcher_core::task::watch;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Hang guard for "wakes promptly": the waits it interrupts are an hour long, so a wait that
// should end at once is told from one that does not by far more than any load delays a thread.
constexpr auto PROMPT = 60s;
// Length of a wait that only a stop is meant to end during a test run; the cases that use it
// expect the stop, not the deadline.
constexpr auto FOREVER = 1h;

// Runs fn on a thread of its own and gives a future of its result.
template <class F>
auto async(F fn) {
  // std::launch::async forces a new thread; a deferred future would run fn only at get(), and
  // wait_for would report deferred, so ready_within would be false.
  return std::async(std::launch::async, std::move(fn));
}

template <class T>
bool ready_within(std::future<T>& future, Clock::duration bound) {
  // False on timeout leaves the future still pending, so a caller can request a stop first and
  // only then call get() without blocking for good.
  return future.wait_for(bound) == std::future_status::ready;
}

// Checks that exactly `n` permits are free: n acquires are granted at once and one more waits.
// The permits taken are given back.
void expect_free_permits(task::Semaphore& semaphore, std::size_t n) {
  // Lets the test end acquires that block because fewer than n permits are free; the loop then
  // breaks on the empty optional.
  std::stop_source give_up;
  auto taken = async([&] {
    std::vector<task::Semaphore::Permit> permits;
    while (permits.size() < n) {
      auto permit = semaphore.acquire(give_up.get_token());
      if (!permit) break;
      permits.push_back(std::move(*permit));
    }
    return permits;
  });
  // If fewer than n permits are free the loop blocks; after PROMPT the stop makes that acquire
  // return nothing, so get() returns the short vector instead of hanging.
  if (!ready_within(taken, PROMPT)) give_up.request_stop();
  const auto held = taken.get();  // held while one more is asked for
  EXPECT_EQ(held.size(), n) << "fewer permits free";
  std::stop_source stop_extra;
  // With all n permits held this acquire must block; wait_for_blocked(1) confirms that one thread
  // is waiting.
  auto extra = async([&] { return semaphore.acquire(stop_extra.get_token()).has_value(); });
  EXPECT_TRUE(kest_launcher_core::testing::wait_for_blocked(1)) << "more permits free";
  // The stop wakes the blocked extra acquire; had it been granted, its permit is a temporary
  // dropped inside the lambda, so no extra permit stays taken either way.
  stop_extra.request_stop();
  extra.get();
}

// A one-shot gate that tasks wait on until the test opens it.
class Gate {
 public:
  // A promise takes one value, so a second open throws std::future_error.
  void open() { promise_.set_value(); }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  // promise_ is declared first, so it is constructed before this initialiser reads it; sharing the
  // future lets wait() be const and be called from several threads.
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace

// ---- sleeps -------------------------------------------------------------------------------

TEST(Sleep, ReachesItsDeadlineOrStopsAtOnce) {
  struct Case {
    const char* name;
    bool stop_before;
    bool stop_during;
    Clock::duration duration;
    // What sleep_for is expected to return: true when the full duration passed, false when the
    // token stopped it.
    bool expected;
  };
  // A stop before the call wins even over a zero duration; the max() case sleeps with a duration
  // that cannot be added to the start time.
  const Case cases[] = {
      {"uninterrupted", false, false, 50ms, true},
      {"zero duration", false, false, 0ms, true},
      {"stopped before", true, false, FOREVER, false},
      {"stopped before, zero duration", true, false, 0ms, false},
      {"stopped while sleeping", false, true, FOREVER, false},
      {"longest duration, stopped while sleeping", false, true, Clock::duration::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    if (c.stop_before) source.request_stop();
    const auto start = Clock::now();
    // Captures by reference are valid because the future is got within the same iteration.
    auto result = async([&] { return task::sleep_for(source.get_token(), c.duration); });
    if (c.stop_during) {
      // Waits until the sleeper blocks, so the case checks a stop during the wait and not one
      // before it.
      ASSERT_TRUE(kest_launcher_core::testing::wait_for_blocked(1)) << "never began to sleep";
      source.request_stop();
    }
    ASSERT_TRUE(ready_within(result, PROMPT));
    EXPECT_EQ(result.get(), c.expected);
    if (c.expected) {
      // Only a lower bound is checked, since load can delay the wake-up by any amount.
      EXPECT_GE(Clock::now() - start, c.duration);
    }
  }
}

// On the test clock a sleep is seen waiting for its deadline: it holds until the time gets there
// and ends exactly then, and a stop ends it while it waits.
TEST(Sleep, OnTheTestClockEndsAtItsDeadlineOrAtTheStop) {
  struct Case {
    const char* name;
    Clock::duration duration;
    bool stop;
  };
  const Case cases[] = {
      {"reaches its deadline", 50ms, false},
      {"stopped while sleeping", FOREVER, true},
      {"longest duration, stopped while sleeping", Clock::duration::max(), true},
  };
  // The clock lives across all cases, and the final check compares task::now() with its times;
  // after the first case its time stands 50ms past the first start, so each case reads its own
  // start.
  kest_launcher_core::testing::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    const auto start = clock.now();
    const auto deadline =
        c.duration == Clock::duration::max() ? Clock::time_point::max() : start + c.duration;
    auto result = async([&] { return task::sleep_for(source.get_token(), c.duration); });
    // Returns once the sleeper is seen waiting for exactly this deadline.
    ASSERT_TRUE(clock.wait_for_waiter(deadline));
    if (c.stop) {
      source.request_stop();
    } else {
      // For 50ms the clock moves 49ms; the sleeper must still wait for start + 50ms, and the last
      // 1ms reaches it.
      clock.advance(c.duration - 1ms);
      ASSERT_TRUE(clock.wait_for_waiter(deadline)) << "ended before its deadline";
      clock.advance(1ms);
    }
    ASSERT_TRUE(ready_within(result, PROMPT));
    EXPECT_EQ(result.get(), !c.stop);
    // A stopped sleep leaves the clock untouched at start; a completed one ends exactly at its
    // deadline.
    EXPECT_EQ(task::now(), c.stop ? start : deadline);
  }
}

// ---- interval timer -----------------------------------------------------------------------

TEST(Interval, FirstTickAtOnceThenOnSchedule) {
  {
    // An hour-long period: only a first tick that does not wait ends before the guard.
    task::Interval hourly(FOREVER);
    std::stop_source source;
    // On its own thread so that a first tick which waited would show as a PROMPT timeout, not a
    // stuck test.
    auto first = async([&] { return hourly.tick(source.get_token()); });
    ASSERT_TRUE(ready_within(first, PROMPT));
    EXPECT_TRUE(first.get());
  }
  constexpr auto period = 60ms;
  {
    // Taken before the timer exists, so tick k at start + k * period is a lower bound whatever
    // instant the schedule counts from; tick 3 is due at 180ms or later.
    const auto start = Clock::now();
    task::Interval interval(period);
    std::stop_source source;
    ASSERT_TRUE(interval.tick(source.get_token()));
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(interval.tick(source.get_token()));
      EXPECT_GE(Clock::now() - start, k * period) << "tick " << k << " fired early";
    }
  }
  // On the test clock each tick is seen waiting for exactly its slot.
  kest_launcher_core::testing::ManualClock clock;
  const auto start = clock.now();
  task::Interval interval(period);
  std::stop_source source;
  ASSERT_TRUE(interval.tick(source.get_token()));
  for (int k = 1; k <= 3; ++k) {
    // Each tick runs on its own thread, since it blocks until the test moves the clock.
    auto tick = async([&] { return interval.tick(source.get_token()); });
    // Tick k waits for its own slot, for example start + 120ms for k = 2.
    ASSERT_TRUE(clock.wait_for_waiter(start + k * period)) << "tick " << k;
    clock.advance(period);
    ASSERT_TRUE(ready_within(tick, PROMPT));
    EXPECT_TRUE(tick.get());
  }
}

TEST(Interval, MissedTicksFireBackToBack) {
  // The timer keeps its schedule: after a stall of `missed` periods (on the test clock) the
  // missed ticks fire without waiting, where a timer that rescheduled from "now" or skipped to
  // the next slot would wait. Caught up, the next tick waits for its own slot again.
  constexpr auto period = 20ms;
  constexpr int missed = 100;
  kest_launcher_core::testing::ManualClock clock;
  std::stop_source source;
  const auto start = clock.now();
  task::Interval interval(period);
  ASSERT_TRUE(interval.tick(source.get_token()));  // tick 0, at once
  // 100 * 20ms + 10ms = 2010ms: slots 1 to 100, at 20ms to 2000ms, have all passed, and slot 101
  // at 2020ms is 10ms ahead.
  clock.advance(missed * period + period / 2);
  auto caught_up = async([&] {
    for (int k = 1; k <= missed; ++k) {
      // Returns the number of the first tick that reported cancellation, or 0 if all of them
      // fired.
      if (!interval.tick(source.get_token())) return k;
    }
    return 0;
  });
  const bool ended = ready_within(caught_up, PROMPT);
  // On timeout the stop makes the waiting tick return false, so get() below does not hang.
  if (!ended) source.request_stop();
  EXPECT_TRUE(ended) << "a missed tick waited";
  EXPECT_EQ(caught_up.get(), 0) << "a tick was cancelled";

  auto next = async([&] { return interval.tick(source.get_token()); });
  // Slot 101 at start + 2020ms; half a period from 2010ms reaches it exactly.
  ASSERT_TRUE(clock.wait_for_waiter(start + (missed + 1) * period));
  clock.advance(period / 2);
  ASSERT_TRUE(ready_within(next, PROMPT));
  EXPECT_TRUE(next.get());
}

TEST(Interval, CancelledTickReturnsFalse) {
  kest_launcher_core::testing::ManualClock clock;
  const auto start = clock.now();
  task::Interval interval(FOREVER);
  std::stop_source source;
  ASSERT_TRUE(interval.tick(source.get_token()));
  auto waiting = async([&] { return interval.tick(source.get_token()); });
  // The second tick waits for the slot one hour after the first.
  ASSERT_TRUE(clock.wait_for_waiter(start + FOREVER));
  source.request_stop();
  ASSERT_TRUE(ready_within(waiting, PROMPT));
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(interval.tick(source.get_token()));  // stays cancelled
}

// ---- semaphore ----------------------------------------------------------------------------

TEST(Semaphore, GrantsExactlyItsPermitsAtOnce) {
  constexpr std::size_t permits = 6;
  constexpr int workers = 40;
  // 40 workers share six permits.
  task::Semaphore semaphore(permits);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  // The first six holders meet at the latch: they can only get past it if all six permits
  // were handed out at once.
  std::latch first_six(permits);
  std::atomic<int> entered{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      std::stop_source never;
      auto permit = semaphore.acquire(never.get_token());
      ASSERT_TRUE(permit.has_value());
      const int now = ++inside;
      int seen = most.load();
      // Raises most to the peak of inside; on failure compare_exchange_weak reloads seen, and the
      // loop ends once now is not above seen or the store succeeds.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // entered++ yields the old count, so exactly the entrants numbered 0 to 5 arrive at the
      // latch; if fewer than six could hold at once, the latch would never release.
      if (entered++ < static_cast<int>(permits)) first_six.arrive_and_wait();
      // Keeps the permit briefly so later workers overlap and any seventh holder would show in the
      // peak.
      std::this_thread::sleep_for(1ms);
      --inside;
      ++finished;
    });
  }
  // Destroying the jthreads joins every worker before the counts are read.
  threads.clear();
  EXPECT_EQ(finished.load(), workers);
  // The latch proves at least six holders at once and the semaphore allows at most six, so the
  // peak is exactly six.
  EXPECT_EQ(most.load(), static_cast<int>(permits));
  expect_free_permits(semaphore, permits);
}

TEST(Semaphore, PermitReturnsOnDestructionAndMoveReleasesOnce) {
  task::Semaphore semaphore(2);
  std::stop_source never;
  {
    auto a = semaphore.acquire(never.get_token());
    ASSERT_TRUE(a.has_value());
    expect_free_permits(semaphore, 1);
    // Move construction; the permit now counts only once, in moved.
    task::Semaphore::Permit moved = std::move(*a);
    a.reset();  // the moved-from permit gives nothing back
    expect_free_permits(semaphore, 1);
    auto b = semaphore.acquire(never.get_token());
    ASSERT_TRUE(b.has_value());
    expect_free_permits(semaphore, 0);
    moved = std::move(*b);  // assigning over a permit returns the one it held
    expect_free_permits(semaphore, 1);
  }
  // Leaving the scope destroys moved, which holds b's permit, and the empty b, so both permits are
  // free again.
  expect_free_permits(semaphore, 2);
}

TEST(Semaphore, CancelledAcquireWakesAndKeepsNoPermit) {
  task::Semaphore semaphore(1);
  std::stop_source never;
  auto held = semaphore.acquire(never.get_token());
  ASSERT_TRUE(held.has_value());

  std::stop_source cancel_first;
  auto first = async([&] { return semaphore.acquire(cancel_first.get_token()).has_value(); });
  // Each wait confirms a waiter is blocked before the next queues, fixing the order first, second.
  ASSERT_TRUE(kest_launcher_core::testing::wait_for_blocked(1)) << "the first is not queued";
  std::stop_source never_second;
  auto second = async([&] { return semaphore.acquire(never_second.get_token()); });
  ASSERT_TRUE(kest_launcher_core::testing::wait_for_blocked(2)) << "the second is not queued";

  // Only the first waiter's token is stopped; the second keeps waiting.
  cancel_first.request_stop();
  ASSERT_TRUE(ready_within(first, PROMPT));
  EXPECT_FALSE(first.get());

  // The cancelled waiter left the queue: the released permit reaches the second waiter.
  held.reset();
  ASSERT_TRUE(ready_within(second, PROMPT));
  auto second_permit = second.get();
  EXPECT_TRUE(second_permit.has_value());
  second_permit.reset();
  expect_free_permits(semaphore, 1);

  std::stop_source stopped;
  stopped.request_stop();
  // The token was stopped before the call, so no permit is granted even though one is free.
  EXPECT_FALSE(semaphore.acquire(stopped.get_token()).has_value()) << "stopped before the call";
  expect_free_permits(semaphore, 1);
}

TEST(Semaphore, PermitMayOutliveItsSemaphore) {
  // Declared outside the scope so that the permit is destroyed after its semaphore.
  std::optional<task::Semaphore::Permit> permit;
  {
    task::Semaphore semaphore(1);
    std::stop_source never;
    permit = semaphore.acquire(never.get_token());
    ASSERT_TRUE(permit.has_value());
  }
  permit.reset();  // no use after free (checked by the sanitizer builds)
}

// ---- awaited tasks and the blocking pool --------------------------------------------------

TEST(JoinHandle, OutcomesOfValueFailureAndCancellation) {
  auto value = task::spawn([](std::stop_token) { return 42; });
  // join yields an outcome that is a value, a failure text or a cancellation.
  auto outcome = value.join();
  ASSERT_TRUE(outcome.is_ok());
  EXPECT_EQ(outcome.value(), 42);
  EXPECT_FALSE(value.joinable());

  auto failing = task::spawn([](std::stop_token) -> int { throw std::runtime_error("boom"); });
  auto failed = failing.join();
  ASSERT_TRUE(failed.is_failure());
  // An std::exception's what() becomes the failure text; any other thrown type becomes "unknown
  // exception".
  EXPECT_EQ(failed.failure(), "boom");

  auto odd = task::spawn([](std::stop_token) { throw 7; });
  EXPECT_EQ(odd.join().failure(), "unknown exception");

  auto waiting = task::spawn([](std::stop_token stop) -> task::Result<void> {
    if (!task::sleep_for(stop, FOREVER)) return task::cancelled();
    return {};
  });
  // Stopping wakes the hour-long sleep; the task then returns task::cancelled(), which join
  // reports as a cancellation.
  waiting.request_stop();
  EXPECT_TRUE(waiting.join().is_cancelled());
}

TEST(JoinHandle, DroppedHandleStopsAndJoinsDetachedOneRunsOn) {
  std::atomic<bool> ended{false};
  {
    auto handle = task::spawn([&](std::stop_token stop) {
      task::sleep_for(stop, FOREVER);
      ended = true;
    });
  }
  // The task sleeps until stopped, so ended being true right after the scope shows the dropped
  // handle requested a stop and waited.
  EXPECT_TRUE(ended.load()) << "the handle's destructor must wait for the task";

  Gate release;
  std::promise<int> result;
  auto result_future = result.get_future();
  auto handle = task::spawn([&release, &result](std::stop_token stop) {
    release.wait();
    result.set_value(stop.stop_requested() ? -1 : 1);
  });
  // The task is held at the gate, so it cannot have finished.
  EXPECT_FALSE(handle.is_finished());
  handle.detach();
  EXPECT_FALSE(handle.joinable());
  release.open();
  EXPECT_EQ(result_future.get(), 1) << "a detached task is not stopped";
}

TEST(JoinHandle, WhatTheTaskOwnedIsGoneWhenJoinReturns) {
  auto [sender, receiver] = watch::channel(0);
  auto handle = task::spawn([tx = sender](std::stop_token) { tx.send(1); });
  { auto dropped = std::move(sender); }
  handle.join();
  std::stop_source never;
  ASSERT_TRUE(receiver.changed(never.get_token()));
  // A second change reports false only once every sender is gone, which shows the task's captured
  // copy was destroyed before join returned.
  EXPECT_FALSE(receiver.changed(never.get_token())) << "the task's sender copy must be gone";
}

TEST(RunBlocking, GivesTheValueOrTheFailure) {
  auto sum = task::run_blocking([] {
    std::uint64_t total = 0;
    for (std::uint64_t i = 1; i <= 1000; ++i) total += i;
    return total;
  });
  // 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(sum.join().value(), 500500u);

  auto failing = task::run_blocking([] { throw std::logic_error("worker gave up"); });
  auto outcome = failing.join();
  ASSERT_TRUE(outcome.is_failure());
  EXPECT_EQ(outcome.failure(), "worker gave up");
}

TEST(SpawnDetached, RunsWithATokenThatNeverStops) {
  std::promise<bool> stop_possible;
  auto future = stop_possible.get_future();
  task::spawn_detached(
      [&stop_possible](std::stop_token stop) { stop_possible.set_value(stop.stop_requested()); });
  EXPECT_FALSE(future.get());

  std::promise<void> ran;
  auto ran_future = ran.get_future();
  // spawn_detached also takes a callable with no token.
  task::spawn_detached([&ran] { ran.set_value(); });
  ran_future.get();
}

// Every detached task runs, also when each starts as the one before it ends: a thread library
// that gives the record of a finished thread to the next one while the first is still on its way
// out leaves that next thread never started (mingw-w64's winpthreads did, under load).
TEST(SpawnDetached, EveryOneOfManyBackToBackRuns) {
  for (int i = 0; i < 2000; ++i) {
    // Shared so that the task's copy keeps the promise alive even if the test returns early on a
    // failed assertion.
    auto ran = std::make_shared<std::promise<int>>();
    auto future = ran->get_future();
    task::spawn_detached([ran, i] { ran->set_value(i); });
    ASSERT_TRUE(ready_within(future, PROMPT)) << "task " << i << " never ran";
    EXPECT_EQ(future.get(), i);
  }
}

// ---- task set -----------------------------------------------------------------------------

TEST(TaskSet, JoinsInOrderOfCompletion) {
  constexpr int n = 4;
  Gate gates[n];
  task::TaskSet<int> set;
  for (int i = 0; i < n; ++i) {
    set.spawn([&gates, i](std::stop_token) {
      gates[i].wait();
      return i;
    });
  }
  EXPECT_EQ(set.size(), 4u);
  // Only one gate is open at a time, so the one task that can finish is the one join_next must
  // give.
  for (int i : {2, 0, 3, 1}) {
    gates[i].open();
    auto outcome = set.join_next();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->is_ok());
    EXPECT_EQ(outcome->value(), i);
  }
  // With every task joined, join_next returns nothing and the set is empty.
  EXPECT_FALSE(set.join_next().has_value());
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, ReportsEveryKindOfOutcome) {
  enum class Kind { Value, Failure, Cancelled };
  struct Case {
    const char* name;
    std::function<task::Result<std::string>(std::stop_token)> body;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"value", [](std::stop_token) -> task::Result<std::string> { return "done"; }, Kind::Value,
       "done"},
      {"exception",
       [](std::stop_token) -> task::Result<std::string> {
         throw std::runtime_error("poisoned lock");
       },
       Kind::Failure, "poisoned lock"},
      {"non-standard exception", [](std::stop_token) -> task::Result<std::string> { throw 1.5; },
       Kind::Failure, "unknown exception"},
      {"cancelled",
       [](std::stop_token stop) -> task::Result<std::string> {
         if (!task::sleep_for(stop, FOREVER)) return task::cancelled();
         return "slept";
       },
       Kind::Cancelled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task::TaskSet<std::string> set;
    set.spawn(c.body);
    // cancel_all stops the task's hour-long sleep, so the body returns task::cancelled().
    if (c.kind == Kind::Cancelled) set.cancel_all();
    auto outcome = set.join_next();
    ASSERT_TRUE(outcome.has_value());
    switch (c.kind) {
      case Kind::Value:
        ASSERT_TRUE(outcome->is_ok());
        EXPECT_EQ(outcome->value(), c.text);
        break;
      case Kind::Failure:
        ASSERT_TRUE(outcome->is_failure());
        EXPECT_EQ(outcome->failure(), c.text);
        break;
      case Kind::Cancelled:
        EXPECT_TRUE(outcome->is_cancelled());
        break;
    }
  }
}

// The download phase's shape: N tasks behind a semaphore; the first error cancels the rest,
// and the set is drained completely before going on. The first five permit holders wait until
// cancelled; the sixth fails at once.
TEST(TaskSet, FirstErrorCancelsTheRestAndTheSetDrains) {
  constexpr int n = 20;
  using Value = std::expected<void, std::string>;
  task::Semaphore permits(6);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> order{0};
  task::TaskSet<Value> set;
  for (int i = 0; i < n; ++i) {
    // The acquire uses the task's own token, so cancel_all also ends tasks still waiting for a
    // permit.
    set.spawn([&](std::stop_token stop) -> task::Result<Value> {
      auto permit = permits.acquire(stop);
      if (!permit) return task::cancelled();
      const int now = ++holding;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      struct Leave {
        std::atomic<int>& count;
        // Runs on each way out of the body, the early failure included, so holding falls back to
        // 0.
        ~Leave() { --count; }
      } leave{holding};
      // order counts permit holders; the sixth to get one fails at once.
      if (++order == 6) return Value(std::unexpected("sixth range failed"));
      if (!task::sleep_for(stop, FOREVER)) return task::cancelled();
      return Value();
    });
  }

  std::optional<std::string> first_error;
  int cancelled = 0;
  int joined = 0;
  // Keeps joining until the set is empty, so every task has ended before the checks below.
  while (auto outcome = set.join_next()) {
    ++joined;
    if (outcome->is_cancelled()) {
      ++cancelled;
      continue;
    }
    // Only the failing task returns a value, since the others return one only after a full hour's
    // sleep; its value holds the error.
    ASSERT_TRUE(outcome->is_ok());
    ASSERT_FALSE(outcome->value().has_value());
    if (!first_error) {
      first_error = outcome->value().error();
      // The first error cancels every other task: 20 tasks give one error and 19 cancellations.
      set.cancel_all();
    }
  }
  EXPECT_EQ(joined, n);
  EXPECT_EQ(first_error, "sixth range failed");
  EXPECT_EQ(cancelled, n - 1);
  EXPECT_LE(most.load(), 6);
  EXPECT_EQ(holding.load(), 0);
  EXPECT_TRUE(set.empty());
  expect_free_permits(permits, 6);
}

TEST(TaskSet, DestroyingTheSetCancelsAndJoins) {
  std::atomic<int> ended{0};
  std::atomic<int> saw_stop{0};
  {
    task::TaskSet<void> set;
    for (int i = 0; i < 5; ++i) {
      set.spawn([&](std::stop_token stop) {
        if (!task::sleep_for(stop, FOREVER)) ++saw_stop;
        ++ended;
      });
    }
    set.spawn([](std::stop_token) {});  // ended but never joined
  }
  // Destroying the set stopped all five sleeping tasks and waited for them; the sixth had already
  // finished and needed neither.
  EXPECT_EQ(ended.load(), 5);
  EXPECT_EQ(saw_stop.load(), 5);
}

TEST(TaskSet, TasksSpawnedAfterCancelAllRun) {
  task::TaskSet<int> set;
  // On an empty set this stops nothing that spawn later uses: the new task's token is not stopped.
  set.cancel_all();
  set.spawn([](std::stop_token stop) { return stop.stop_requested() ? 0 : 1; });
  EXPECT_EQ(set.join_next()->value(), 1);
}

// ---- watch channel ------------------------------------------------------------------------

TEST(Watch, InitialValueIsSeenAndTwoSendsAreOneChange) {
  auto [sender, receiver] = watch::channel(std::string("idle"));
  std::stop_source never;
  // The initial value is not counted as a change.
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow(), "idle");

  EXPECT_TRUE(sender.send("checking"));
  EXPECT_TRUE(sender.send("downloading"));
  EXPECT_TRUE(receiver.has_changed());
  ASSERT_TRUE(receiver.changed(never.get_token()));
  EXPECT_EQ(receiver.borrow(), "downloading");
  // Once changed returns, the newest value is marked seen, whatever number of sends led to it.
  EXPECT_FALSE(receiver.has_changed()) << "both sends were one change";

  sender.send("verifying");
  // Reads the value and marks it seen in one call.
  EXPECT_EQ(receiver.borrow_and_update(), "verifying");
  EXPECT_FALSE(receiver.has_changed());
}

TEST(Watch, ClosesWhenTheLastSenderIsGoneAfterTheLastValue) {
  std::stop_source never;
  auto [sender, receiver] = watch::channel(0);
  // The optional lets the remaining sender be dropped at a chosen point with reset.
  std::optional<watch::Sender<int>> copy(sender);
  { auto gone = std::move(sender); }

  // One sender is left: the receiver keeps waiting.
  auto waiting = async([&] { return receiver.changed(never.get_token()); });
  ASSERT_TRUE(kest_launcher_core::testing::wait_for_blocked(1)) << "the receiver did not wait";
  copy->send(9);
  ASSERT_TRUE(ready_within(waiting, PROMPT));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(receiver.borrow(), 9);

  // The final value, sent just before the close, is still reported first.
  copy->send(10);
  // Drops the last sender right after value 10 is sent.
  copy.reset();
  ASSERT_TRUE(receiver.changed(never.get_token()));
  EXPECT_EQ(receiver.borrow(), 10);
  // Closed and with no unseen value left, changed returns false.
  EXPECT_FALSE(receiver.changed(never.get_token()));
  EXPECT_FALSE(receiver.changed(never.get_token())) << "stays closed";
}

TEST(Watch, ReceiverBlockedAtTheCloseSeesTheFinalValue) {
  // Repeated so that the close meets the receiver at different points in its loop.
  for (int round = 0; round < 50; ++round) {
    auto [sender, receiver] = watch::channel(0);
    std::stop_source never;
    auto observed = async([&receiver, &never] {
      std::vector<int> values;
      while (receiver.changed(never.get_token())) values.push_back(receiver.borrow_and_update());
      return values;
    });
    // The sender is moved into the thread and destroyed when its lambda ends, which closes the
    // channel.
    auto producer = std::thread([tx = std::move(sender)] {
      for (int v = 1; v <= 200; ++v) tx.send(v);
    });
    producer.join();
    ASSERT_TRUE(ready_within(observed, PROMPT));
    const auto values = observed.get();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 200);
    // Values arrive in send order; intermediate ones may be skipped, but the last one, 200, is
    // never lost.
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]);
  }
}

TEST(Watch, SendWithoutReceiverIsDiscardedSilently) {
  auto [sender, receiver] = watch::channel(1);
  auto copy = receiver;
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.send(2)) << "a copy of the receiver is still there";
  EXPECT_EQ(copy.borrow(), 2);
  { auto gone = std::move(copy); }
  // With no receiver left, send reports false.
  EXPECT_FALSE(sender.send(3));
}

TEST(Watch, CancelledWaitReturnsFalse) {
  auto [sender, receiver] = watch::channel(0);
  std::stop_source source;
  auto waiting = async([&] { return receiver.changed(source.get_token()); });
  ASSERT_TRUE(kest_launcher_core::testing::wait_for_blocked(1)) << "the receiver did not wait";
  source.request_stop();
  ASSERT_TRUE(ready_within(waiting, PROMPT));
  EXPECT_FALSE(waiting.get());
  sender.send(1);
  EXPECT_TRUE(receiver.has_changed()) << "the cancelled wait consumed nothing";
}

TEST(Watch, ReceiverCopyKeepsItsSeenVersion) {
  auto [sender, receiver] = watch::channel(0);
  sender.send(1);
  // The copy starts from the original receiver's seen version, with value 1 still unseen.
  auto copy = receiver;
  EXPECT_TRUE(copy.has_changed());
  (void)receiver.borrow_and_update();
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "each receiver tracks its own version";
}
