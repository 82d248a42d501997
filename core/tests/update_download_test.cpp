// The ranged download phase on its own: ranges of an object on the fake CDN fetched into a
// partial pack file and recorded in "partial.json".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "kest_launcher_core/testing.hpp"
#include "support/log_capture.hpp"
#include "update_engine.hpp"
#include "update_test_support.hpp"

namespace {

using namespace update_test;
using core::CoreError;
using ::testing::ElementsAre;
using update::PendingRange;

constexpr const char* OBJECT = "packs/object.kesp";

struct Phase {
  Server server;
  Install inst;
  Bytes object;
  // The context, with the receiver that keeps its progress channel open.
  std::pair<update::UpdateContext, update::ProgressReceiver> channel;
  update::UpdateContext& ctx = channel.first;
  std::shared_ptr<update::SharedPartial> partial = std::make_shared<update::SharedPartial>();
  update::Counter done_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  update::Counter ranges_done = std::make_shared<std::atomic<std::uint64_t>>(0);

  explicit Phase(std::size_t size)
      : object(kest_test::pattern_bytes(size, 17)), channel(inst.context(server)) {
    server.cdn.put(OBJECT, object);
    std::filesystem::create_directories(inst.dir);
    write_bytes(install::partial_pack_path(inst.dir), Bytes(size, 0));
  }

  update::RangeJob job() {
    return {.ctx = &ctx,
            .pack_key = OBJECT,
            .permits = std::make_shared<kest_launcher_core::task::Semaphore>(6),
            .done_bytes = done_bytes,
            .ranges_done = ranges_done,
            .partial = partial};
  }

  std::expected<void, CoreError> run(const std::vector<PendingRange>& pending, std::uint64_t total,
                                     std::stop_token stop = {}) {
    partial->state.build = "b";
    partial->state.plan = {update::MAX_GAP, update::MAX_RANGE, total};
    return update::download_phase(job(), pending, total, stop);
  }

  std::vector<std::uint64_t> recorded() const {
    auto loaded = install::load_partial(inst.dir);
    return loaded ? loaded->done_ranges : std::vector<std::uint64_t>{999999};
  }

  // The range's bytes in the partial pack are the object's.
  bool holds(const PendingRange& r) const {
    const Bytes file = read_bytes(install::partial_pack_path(inst.dir));
    return std::equal(file.begin() + static_cast<std::ptrdiff_t>(r.start),
                      file.begin() + static_cast<std::ptrdiff_t>(r.start + r.len),
                      object.begin() + static_cast<std::ptrdiff_t>(r.start));
  }
};

std::vector<PendingRange> spaced(std::size_t count, std::uint64_t len, std::uint64_t stride) {
  std::vector<PendingRange> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({i, i * stride, len});
  return out;
}

TEST(DownloadPhase, AtMostSixRequestsInFlight) {
  Phase phase(20 * 8192);
  // The first six requests are held until all six have arrived, so six are in flight at once
  // whatever the load; each later one waits a little before its head, so that a seventh in
  // flight would be seen.
  phase.server.cdn.script(OBJECT,
                          std::vector<kest_test::CdnFault>(6, kest_test::CdnFault{}.held_until(6)));
  phase.server.cdn.set_fault(OBJECT, kest_test::CdnFault{}.delay_head(150ms));
  const auto pending = spaced(20, 4096, 8192);
  kest_test::LogCapture logs;
  ASSERT_TRUE(phase.run(pending, 20));

  EXPECT_EQ(phase.server.cdn.max_in_flight(), 6u);
  EXPECT_THAT(logs.messages(spdlog::level::info, "kest_launcher_core::update"),
              ElementsAre("fetching 20 of 20 ranges, 6 at a time"));
  const auto done = phase.recorded();
  EXPECT_EQ(done, phase.partial->state.done_ranges);
  EXPECT_EQ(std::set<std::uint64_t>(done.begin(), done.end()).size(), 20u);
  EXPECT_EQ(done.size(), 20u);
  EXPECT_EQ(phase.ranges_done->load(), 20u);
  EXPECT_EQ(phase.done_bytes->load(), 20u * 4096);
  for (const auto& r : pending) EXPECT_TRUE(phase.holds(r)) << r.index;
}

TEST(DownloadPhase, ResumedRunAppendsAfterTheOldIndices) {
  Phase phase(10 * 4096);
  const auto all = spaced(10, 4096, 4096);
  std::vector<kespack::manifest::Range> ranges;
  for (const auto& r : all) ranges.push_back({r.start, r.len});
  phase.partial->state.done_ranges = {7, 2, 5};
  const auto pending = update::pending_ranges(ranges, phase.partial->state.done_ranges);
  ASSERT_EQ(pending.size(), 7u);
  EXPECT_EQ(pending.front(), (PendingRange{0, 0, 4096}));
  kest_test::LogCapture logs;
  ASSERT_TRUE(phase.run(pending, 10));
  EXPECT_THAT(logs.messages(spdlog::level::info),
              ElementsAre("fetching 7 of 10 ranges, 6 at a time"));
  const auto done = phase.recorded();
  ASSERT_EQ(done.size(), 10u);
  EXPECT_THAT(std::vector<std::uint64_t>(done.begin(), done.begin() + 3), ElementsAre(7, 2, 5));
  EXPECT_EQ(std::set<std::uint64_t>(done.begin(), done.end()).size(), 10u);
  EXPECT_EQ(phase.server.cdn.requests(OBJECT), 7u);
}

TEST(DownloadPhase, NothingPendingRequestsNothing) {
  Phase phase(4096);
  kest_test::LogCapture logs;
  ASSERT_TRUE(phase.run({}, 3));
  EXPECT_TRUE(logs.messages(spdlog::level::info).empty());
  EXPECT_EQ(phase.server.cdn.requests(OBJECT), 0u);
}

TEST(DownloadPhase, EmptyRangeIsRecordedWithoutARequest) {
  Phase phase(4096);
  ASSERT_TRUE(phase.run({{0, 100, 0}}, 1));
  EXPECT_THAT(phase.recorded(), ElementsAre(0));
  EXPECT_EQ(phase.server.cdn.requests(OBJECT), 0u);
}

// Range 0 lies beyond the object's end and fails its three tries; 3 to 5 are slow and still
// running then; 1, 2, 6 and 7 are quick. On the test clock range 0's retry pauses end only once
// the quick ranges are recorded, and the slow ones move one chunk each time the clock moves.
TEST(DownloadPhase, FirstErrorCancelsTheRest) {
  constexpr std::uint64_t LARGE = 512 * 1024;
  Phase phase(4 * 1024 * 1024);
  phase.server.cdn.set_fault(OBJECT, kest_test::CdnFault{}.in_chunks(16 * 1024).stall(100ms));
  kest_launcher_core::testing::ManualClock clock;
  const std::vector<PendingRange> pending = {
      {0, phase.object.size() + 100, 10},
      {1, 0, 1000},
      {2, 10000, 1000},
      {3, 100000, LARGE},
      {4, 100000 + LARGE, LARGE},
      {5, 100000 + 2 * LARGE, LARGE},
      {6, 3 * 1024 * 1024, 1000},
      {7, 3 * 1024 * 1024 + 10000, 1000},
  };
  std::jthread driver([&] {
    EXPECT_TRUE(poll_until([&] { return phase.ranges_done->load() == 4; }));
    for (const auto pause : {500ms, 1000ms}) {
      EXPECT_TRUE(clock.wait_for_waiter(clock.now() + pause)) << "range 0's pause";
      clock.advance(pause);
    }
  });
  auto result = phase.run(pending, 8);
  driver.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Network);
  EXPECT_THAT(result.error().display(),
              ::testing::HasSubstr("expected 206 for a range request, got 416"));

  const auto done = phase.recorded();
  EXPECT_EQ(done, phase.partial->state.done_ranges);  // the file lists what was recorded
  EXPECT_EQ(std::set<std::uint64_t>(done.begin(), done.end()),
            (std::set<std::uint64_t>{1, 2, 6, 7}));
  EXPECT_EQ(phase.ranges_done->load(), 4u);
  for (const std::uint64_t i : done) EXPECT_TRUE(phase.holds(pending[i])) << i;
  // The failing range had its three tries; the cancelled ones were asked for once and not again.
  const auto seen = phase.server.cdn.ranges(OBJECT);
  const auto count = [&](const PendingRange& r) {
    return std::count(seen.begin(), seen.end(), range_header(r.start, r.len));
  };
  EXPECT_EQ(count(pending[0]), 3);
  for (std::size_t i = 3; i <= 5; ++i) EXPECT_EQ(count(pending[i]), 1) << i;
}

TEST(DownloadPhase, UnwritableRecordFailsTheFirstFinishedRange) {
  Phase phase(8 * 4096);
  std::filesystem::create_directory(phase.inst / "partial.json");  // cannot be written as a file
  auto result = phase.run(spaced(8, 4096, 4096), 8);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  // The index stays in memory only; nothing was counted as done.
  EXPECT_FALSE(phase.partial->state.done_ranges.empty());
  EXPECT_EQ(phase.ranges_done->load(), 0u);
}

TEST(DownloadPhase, StopOfTheRunCancelsEveryRange) {
  Phase phase(1024 * 1024);
  // On the test clock the ranges never get past their first chunk: the stop comes once all four
  // are asked for, and only it ends them.
  phase.server.cdn.set_fault(OBJECT, kest_test::CdnFault{}.in_chunks(8 * 1024).stall(100ms));
  kest_launcher_core::testing::ManualClock clock;
  std::stop_source stop;
  std::jthread stopper([&] {
    EXPECT_TRUE(phase.server.cdn.wait_for_requests(OBJECT, 4));
    stop.request_stop();
  });
  auto result = phase.run(spaced(4, 256 * 1024, 256 * 1024), 4, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(result.error().display(), "network: update cancelled");
  EXPECT_TRUE(phase.partial->state.done_ranges.empty());
  EXPECT_FALSE(std::filesystem::exists(phase.inst / "partial.json"));
}

}  // namespace

namespace {

// When a range task runs the batch of syncs: once a second has passed or 64 MiB were recorded
// since the last batch, and never while another task runs one.
TEST(SyncBatch, DueByTimeOrBytesOneAtATime) {
  using Clock = update::SyncBatch::Clock;
  const Clock::time_point t0{};
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  struct Step {
    const char* what;
    std::uint64_t len;
    std::chrono::milliseconds at;
    bool claims;
    bool finish;  // the claimer's batch ends right after
  };
  const std::vector<Step> steps = {
      {"small, early", 1000, 10ms, false, false},
      {"64 MiB recorded", update::SYNC_BYTES - 1000, 20ms, true, false},
      {"nothing is claimed while that batch runs", update::SYNC_BYTES, 30ms, false, true},
      {"what was recorded meanwhile is due at once", 0, 40ms, true, true},
      {"just short of a second after the last batch", 1, 1039ms, false, false},
      {"a second after it", 1, 1040ms, true, true},
  };
  update::SyncBatch batch(t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(batch.claim(s.len, at(s.at)), s.claims);
    if (s.finish) batch.done(at(s.at));
  }
}

}  // namespace
