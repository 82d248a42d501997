/*
 * Checks three parts of the progress reporting: the exact JSON text of each Progress alternative,
 * the sliding-window rate estimator, and the channel from an update context to its receiver. The
 * rate cases feed samples at chosen instants and check only the rate and ETA from the last one.
 * The publication tests show two things: publishing with no receiver left is silent, and the
 * channel closes only once the context and every ticker's copy of the sending end are gone. The
 * tickers are checked for an immediate first sample, for fresh counter reads later on, and for no
 * output after stop_ticker.
 */
#include "kest_launcher_core/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kest_launcher_core/http.hpp"
#include "progress_tickers.hpp"
#include "support/system.hpp"

namespace {

using namespace std::chrono_literals;
using kest_launcher_core::Endpoint;
using kest_launcher_core::Progress;
using kest_launcher_core::RateEstimator;
namespace progress = kest_launcher_core::progress;
namespace update = kest_launcher_core::update;
using Rate = RateEstimator::Rate;

// Drives the largest 64-bit counts. In the JSON, the full 20-digit value must print exactly. In
// the estimator, a rate above the type's range must clamp to this value.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Each case pins the whole string, so field order, null for an absent ETA and string escaping are
// all fixed. The Failed case with a quote, a backslash and a non-ASCII character shows that only
// the first two are escaped.
TEST(ProgressJson, EveryAlternative) {
  struct Case {
    Progress value;
    const char* json;
  };
  const std::vector<Case> cases = {
      {progress::Idle{}, R"({"state":"idle"})"},
      {progress::Checking{}, R"({"state":"checking"})"},
      {progress::Downloading{10, 50, 5, 8, 1, 4},
       R"({"state":"downloading","done_bytes":10,"total_bytes":50,"bytes_per_sec":5,)"
       R"("eta_secs":8,"ranges_done":1,"ranges_total":4})"},
      {progress::Downloading{0, 50, 0, std::nullopt, 0, 4},
       R"({"state":"downloading","done_bytes":0,"total_bytes":50,"bytes_per_sec":0,)"
       R"("eta_secs":null,"ranges_done":0,"ranges_total":4})"},
      {progress::FetchingBinary{U64_MAX, 2, 3},
       R"({"state":"fetching_binary","done_bytes":18446744073709551615,"total_bytes":2,)"
       R"("bytes_per_sec":3})"},
      {progress::Verifying{7, 9}, R"({"state":"verifying","done_bytes":7,"total_bytes":9})"},
      {progress::Installing{}, R"({"state":"installing"})"},
      {progress::Ready{"b8"}, R"({"state":"ready","build":"b8"})"},
      {progress::UpToDate{"b7"}, R"({"state":"up_to_date","build":"b7"})"},
      {progress::Failed{"network: \"x\" \u2014 \\ gone"},
       R"({"state":"failed","error":"network: \"x\" )"
       "\u2014"
       R"( \\ gone"})"},
      // Bytes that are not UTF-8 are replaced instead of failing the publication, one U+FFFD per
      // bad sequence; control characters are escaped.
      {progress::Failed{"io: \xff"}, "{\"state\":\"failed\",\"error\":\"io: \xef\xbf\xbd\"}"},
      {progress::Failed{"\x01\t\xE2\x82\xC3\xA9/"},
       "{\"state\":\"failed\",\"error\":\"\\u0001\\t\xef\xbf\xbd\xC3\xA9/\"}"},
      {progress::Ready{"b\xC0\x80"},
       "{\"state\":\"ready\",\"build\":\"b\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {progress::UpToDate{"b\xF0\x9F\xA6"},
       "{\"state\":\"up_to_date\",\"build\":\"b\xef\xbf\xbd\"}"},
  };
  // Compares the full string, so any extra field or changed order fails the case.
  for (const Case& c : cases) {
    EXPECT_EQ(kest_launcher_core::progress_json(c.value), c.json);
  }
  // progress_state gives only the state tag. UpToDate with a default build still maps to its tag.
  EXPECT_EQ(kest_launcher_core::progress_state(Progress{progress::UpToDate{}}), "up_to_date");
}

// Samples at millisecond offsets from a fixed instant; the expectation is for the last one.
TEST(RateEstimator, Table) {
  // Sample times are offsets from one origin, so each case is independent of wall time.
  struct Sample {
    std::int64_t at_ms;
    std::uint64_t done;
    std::uint64_t total;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    Rate expected;
  };
  // Worked cases follow. 10,000,000 bytes in 2 s gives 5,000,000/s, and the 40,000,000 left gives
  // an ETA of 8. 1000 bytes in 0.7 s truncates to 1428/s. Once the 3001 ms sample pushes the one
  // at 0 out of the window, 2900 bytes in 2.001 s gives 1449/s and an ETA of 4. Under 500 ms of
  // history, a count that goes back, time that goes back, or done equal to total each gives no
  // rate or no ETA.
  const std::vector<Case> cases = {
      {"a single sample", {{0, 500, 1000}}, {0, std::nullopt}},
      {"second tick, 200 ms window", {{0, 0, 1000}, {200, 900, 1000}}, {0, std::nullopt}},
      {"just under half a second", {{0, 0, 10'000}, {499, 1000, 10'000}}, {0, std::nullopt}},
      {"oldest 2 s old with 0 bytes",
       {{0, 0, 50'000'000}, {2000, 10'000'000, 50'000'000}},
       {5'000'000, 8}},
      {"less than a second left", {{0, 0, 1500}, {1000, 1000, 1500}}, {1000, 1}},
      {"done equals total", {{0, 0, 1000}, {1000, 1000, 1000}}, {1000, std::nullopt}},
      {"rate truncated", {{0, 0, 3000}, {700, 1000, 3000}}, {1428, 1}},
      {"a sample exactly 3 s old stays",
       {{0, 0, 9000}, {1000, 100, 9000}, {3000, 3000, 9000}},
       {1000, 6}},
      {"older than 3 s is dropped",
       {{0, 0, 9000}, {1000, 100, 9000}, {3001, 3000, 9000}},
       {1449, 4}},
      {"two samples are kept however old", {{0, 0, 10'000}, {5000, 5000, 10'000}}, {1000, 5}},
      {"count unchanged for more than 3 s",
       {{0, 0, 9000}, {1000, 5000, 9000}, {2000, 5000, 9000}, {4500, 5000, 9000}},
       {0, std::nullopt}},
      {"count going backwards", {{0, 100, 1000}, {1000, 50, 1000}}, {0, std::nullopt}},
      {"clock going backwards", {{1000, 0, 1000}, {0, 500, 1000}}, {0, std::nullopt}},
      {"saturating rate", {{0, 0, U64_MAX}, {500, U64_MAX, U64_MAX}}, {U64_MAX, std::nullopt}},
  };
  // The origin is only a base. sample_at takes the instant explicitly, so results never depend on
  // when the test runs.
  const auto origin = RateEstimator::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh estimator per case keeps one case's window out of the next.
    RateEstimator estimator;
    Rate last;
    for (const Sample& s : c.samples) {
      last = estimator.sample_at(origin + std::chrono::milliseconds(s.at_ms), s.done, s.total);
    }
    EXPECT_EQ(last.bytes_per_sec, c.expected.bytes_per_sec);
    EXPECT_EQ(last.eta_secs, c.expected.eta_secs);
  }
}

// Tick 20 is at 4000 ms, so the window spans 1000..4000 ms, which is 5000..20000 bytes. The stall
// ticks run to 7200 ms, whose window holds only samples at 20000.
TEST(RateEstimator, WindowSlidesWithTicks) {
  // 200 ms ticks, 1000 bytes per tick for 4 s, then a stall: the rate is the window's average
  // and drops to 0 once the window has passed the last change.
  RateEstimator estimator;
  const auto origin = RateEstimator::Clock::now();
  Rate rate;
  std::uint64_t done = 0;
  for (int tick = 0; tick <= 20; ++tick) {
    rate = estimator.sample_at(origin + tick * 200ms, done, 1'000'000);
    done += 1000;
  }
  EXPECT_EQ(rate.bytes_per_sec, 5000U);  // 15,000 bytes over the 3 s window
  // The loop added 1000 after its last sample. Undoing it makes the stall repeat the last count
  // sent.
  done -= 1000;
  for (int tick = 21; tick <= 36; ++tick) {
    rate = estimator.sample_at(origin + tick * 200ms, done, 1'000'000);
  }
  EXPECT_EQ(rate.bytes_per_sec, 0U);
  EXPECT_EQ(rate.eta_secs, std::nullopt);
}

// An endpoint with no HTTP client, enough to create an update context for these publication tests.
Endpoint test_endpoint() {
  return Endpoint("http://127.0.0.1:9", nullptr);
}

// Waits with a token that is never stopped, so changed returns only on a new value or a closed
// channel. The expectation rules out the close, and borrow_and_update marks the value seen so the
// next call waits again.
Progress next_value(update::ProgressReceiver& receiver) {
  std::stop_source never;
  EXPECT_TRUE(receiver.changed(never.get_token()));
  return receiver.borrow_and_update();
}

// A new receiver starts at Idle and does not count that as a change.
TEST(Publish, ReachesTheReceiverAndIsSilentWithoutOne) {
  auto [ctx, receiver] = update::UpdateContext::create(test_endpoint(), "/install");
  EXPECT_EQ(kest_launcher_core::progress_json(receiver.borrow()), R"({"state":"idle"})");
  EXPECT_FALSE(receiver.has_changed());
  update::publish(ctx, progress::Checking{});
  EXPECT_EQ(kest_launcher_core::progress_json(next_value(receiver)), R"({"state":"checking"})");

  // Both contexts feed the same channel, so dropping the receiver affects both.
  auto copy = ctx;  // shares the sending end
  { auto gone = std::move(receiver); }
  // With the receiver gone, publishing from either copy must return quietly; the test passes only
  // if neither call fails.
  update::publish(copy, progress::Failed{"late"});
  update::publish(ctx, progress::Installing{});
}

// Bundles a ticker kind's spawn function with its expected first JSON so that one loop covers all
// three kinds.
struct TickerKind {
  const char* name;
  std::function<update::Ticker(const update::UpdateContext&, update::Counter)> spawn;
  const char* first_json;
};

TEST(Tickers, FirstValueAtOnceAndNothingAfterStop) {
  const std::vector<TickerKind> kinds = {
      {"download",
       [](const update::UpdateContext& ctx, update::Counter done) {
         // With 2 ranges done of 5, the first value reads ranges_done 2 and ranges_total 5.
         auto ranges = std::make_shared<std::atomic<std::uint64_t>>(2);
         return update::spawn_ticker(ctx, std::move(done), 9000, ranges, 5);
       },
       R"({"state":"downloading","done_bytes":1234,"total_bytes":9000,"bytes_per_sec":0,)"
       R"("eta_secs":null,"ranges_done":2,"ranges_total":5})"},
      {"binary",
       [](const update::UpdateContext& ctx, update::Counter done) {
         return update::spawn_binary_ticker(ctx, std::move(done), 9000);
       },
       R"({"state":"fetching_binary","done_bytes":1234,"total_bytes":9000,"bytes_per_sec":0})"},
      {"verification",
       [](const update::UpdateContext& ctx, update::Counter done) {
         return update::spawn_verify_ticker(ctx, std::move(done), 9000);
       },
       R"({"state":"verifying","done_bytes":1234,"total_bytes":9000})"},
  };
  for (const TickerKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto created = update::UpdateContext::create(test_endpoint(), "/install");
    // Held in an optional so the context's sending end can be dropped at a chosen point,
    // separately from the receiver.
    std::optional<update::UpdateContext> ctx(std::move(created.first));
    auto& receiver = created.second;
    // The shared counter starts at 1234. The first tick has a single sample, so the rate shows 0
    // and the ETA null.
    auto done = std::make_shared<std::atomic<std::uint64_t>>(1234);
    auto ticker = kind.spawn(*ctx, done);
    // The first value comes from the first tick of the ticker's interval timer, which fires at
    // once (Interval.FirstTickAtOnceThenOnSchedule): the first sample, with no rate yet.
    EXPECT_EQ(kest_launcher_core::progress_json(next_value(receiver)), kind.first_json);

    // Later ticks read the counter afresh.
    done->store(4321);
    // Ticks taken before the store may still show 1234, so values are read until one reflects
    // 4321.
    std::string seen;
    while (seen.find("\"done_bytes\":4321") == std::string::npos) {
      seen = kest_launcher_core::progress_json(next_value(receiver));
    }

    // After this the ticker sends nothing. The following borrow_and_update clears any value sent
    // before the stop, so only a later send or an open channel could make changed return true.
    update::stop_ticker(std::move(ticker));
    (void)receiver.borrow_and_update();
    // The ticker has ended with its copy of the sending end: once the context's goes too, the
    // channel closes with nothing unseen. A ticker still running would send a value or keep it
    // open.
    ctx.reset();
    std::stop_source never;
    EXPECT_FALSE(receiver.changed(never.get_token()));
  }
}

// Reverses the order used above: the context goes first and the ticker keeps the channel open
// until it is stopped.
TEST(Tickers, ChannelClosesWhenContextAndTickersAreGone) {
  auto created = update::UpdateContext::create(test_endpoint(), "/install");
  auto receiver = std::move(created.second);
  std::optional<update::UpdateContext> ctx(std::move(created.first));
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ticker = update::spawn_verify_ticker(*ctx, done, 10);
  ctx.reset();  // the ticker still holds the sending end
  std::stop_source never;
  // True because the running ticker still sends through its own copy of the sending end.
  EXPECT_TRUE(receiver.changed(never.get_token()));
  update::stop_ticker(std::move(ticker));
  (void)receiver.borrow_and_update();
  EXPECT_FALSE(receiver.changed(never.get_token()));  // closed
}

}  // namespace
