// Resuming interrupted updates: after a failing range, after the engine's process was killed
// mid-download, and the records that must not be resumed from.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "kespack/json.hpp"
#include "kest_launcher_core/testing.hpp"
#include "kest_platform/exec.hpp"
#include "kest_platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/system.hpp"
#include "update_engine.hpp"
#include "update_test_support.hpp"

namespace {

using namespace update_test;
using core::CoreError;
using kespack::manifest::Range;

// Six ranges: two quick ones, three slow large ones, and a quick last one.
const std::vector<Spec> SPECS = {
    {"a/quick1.bin", 2000, 1, 0},
    {"a/quick2.bin", 2000, 2, 200 * 1024},
    {"b/large1.bin", 512 * 1024, 3, 200 * 1024},
    {"b/large2.bin", 512 * 1024, 4, 200 * 1024},
    {"b/large3.bin", 512 * 1024, 5, 200 * 1024},
    {"c/last.bin", 2000, 6, 200 * 1024},
};

std::vector<Range> plan_of(const BuiltPack& pack) {
  return kespack::manifest::coalesce_ranges(pack.manifest.entries, update::MAX_GAP,
                                            update::MAX_RANGE);
}

std::vector<std::string> headers_of(const std::vector<Range>& ranges,
                                    const std::vector<std::uint64_t>& done) {
  std::vector<std::string> out;
  for (const auto& p : update::pending_ranges(ranges, done)) {
    out.push_back(range_header(p.start, p.len));
  }
  return sorted(out);
}

kest_test::CdnFault slow() {
  return kest_test::CdnFault{}.in_chunks(16 * 1024).stall(100ms);
}

// The large ranges send their first chunk and then wait longer than any test.
kest_test::CdnFault held() {
  return kest_test::CdnFault{}.in_chunks(16 * 1024).stall(1h);
}

// The last range fails (the object on the CDN is cut before it) while the large ones are slow;
// the failure cancels them. The quick two are recorded. On the test clock the last range's retry
// pauses end only once the quick two are recorded, and the large ones move one chunk each time
// the clock moves.
struct Interrupted {
  Server server;
  Install inst;
  BuiltPack pack = make_pack("7", SPECS);
  std::vector<Range> ranges = plan_of(pack);

  Interrupted() {
    EXPECT_EQ(ranges.size(), 6u);
    server.publish(pack);
    server.cdn.put(pack.manifest.pack.key,
                   Bytes(pack.bytes.begin(),
                         pack.bytes.begin() + static_cast<std::ptrdiff_t>(ranges[5].start)));
    server.cdn.set_fault(pack.manifest.pack.key, slow());
    auto [ctx, rx] = inst.context(server);
    const auto result = [&] {
      kest_launcher_core::testing::ManualClock clock;
      std::jthread driver([&] {
        EXPECT_TRUE(poll_until([&] {
          const auto p = install::load_partial(inst.dir);
          return p && p->done_ranges.size() == 2;
        }));
        for (const auto pause : {500ms, 1000ms}) {
          EXPECT_TRUE(clock.wait_for_waiter(clock.now() + pause)) << "the last range's pause";
          clock.advance(pause);
        }
      });
      return update::run(ctx);
    }();
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Network);
    }
    // Put the whole pack back, fast.
    server.cdn.put(pack.manifest.pack.key, pack.bytes);
    server.cdn.clear_faults();
    server.cdn.reset_counters();
  }
};

TEST(UpdateResume, AfterAFailingRangeOnlyMissingRangesAreFetched) {
  Interrupted run1;
  auto loaded = install::load_partial(run1.inst.dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::set<std::uint64_t>(loaded->done_ranges.begin(), loaded->done_ranges.end()),
            (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(loaded->plan, (install::PlanKey{131072, 8388608, 6}));

  auto [ctx, rx] = run1.inst.context(run1.server);
  kest_test::LogCapture logs;
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(sorted(run1.server.cdn.ranges(run1.pack.manifest.pack.key)),
            headers_of(run1.ranges, {0, 1}));
  EXPECT_THAT(logs.messages(spdlog::level::info),
              ::testing::ElementsAre("fetching 4 of 6 ranges, 6 at a time"));
  EXPECT_EQ(read_bytes(run1.inst / "game.kesp"), run1.pack.bytes);
}

TEST(UpdateResume, AfterTheProcessWasKilledMidDownload) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("9", SPECS);
  const auto ranges = plan_of(pack);
  server.publish(pack);
  server.cdn.set_fault(pack.manifest.pack.key, held());

  kest_platform::SpawnOptions options;
  options.program = UPDATE_CHILD_PATH;
  options.args = {server.cdn.base_url(), inst.dir.string()};
  options.in = kest_platform::Stdio::null();
  auto child = kest_platform::spawn(options);
  ASSERT_TRUE(child) << child.error().message();

  // The three quick ranges are recorded; the large ones are held until the child is gone.
  ASSERT_TRUE(poll_until([&] {
    const auto p = install::load_partial(inst.dir);
    return p && p->done_ranges.size() >= 3;
  }));
  ASSERT_TRUE(kest_platform::kill_process(child->id()));
  auto exit = child->wait();
  ASSERT_TRUE(exit);
  // Killed, not exited: Linux has no exit code then, Windows the one the kill gave.
  EXPECT_EQ(*exit, kest_test::ON_WINDOWS
                       ? std::optional<std::int32_t>(kest_platform::KILLED_EXIT_CODE)
                       : std::nullopt);

  auto at_kill = install::load_partial(inst.dir);
  ASSERT_TRUE(at_kill);
  ASSERT_EQ(at_kill->done_ranges.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(inst / "game.kesp"));

  server.cdn.clear_faults();
  server.cdn.reset_counters();
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(sorted(server.cdn.ranges(pack.manifest.pack.key)),
            headers_of(ranges, at_kill->done_ranges));
  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
}

// The warnings of entries that were to be reused and are downloaded instead.
std::vector<std::string> refetch_warnings(const kest_test::LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& m : logs.messages(spdlog::level::warn)) {
    if (m.ends_with("; refetching")) out.push_back(m);
  }
  return out;
}

// Starts update_child on the server's CDN and the install folder.
kest_platform::Child spawn_update_child(const Server& server, const Install& inst) {
  kest_platform::SpawnOptions options;
  options.program = UPDATE_CHILD_PATH;
  options.args = {server.cdn.base_url(), inst.dir.string()};
  options.in = kest_platform::Stdio::null();
  auto child = kest_platform::spawn(options);
  if (!child) ADD_FAILURE() << child.error().message();
  return child ? std::move(*child) : kest_platform::Child{};
}

void kill_child(kest_platform::Child& child) {
  ASSERT_TRUE(kest_platform::kill_process(child.id()));
  auto exit = child.wait();
  ASSERT_TRUE(exit);
}

// "partial.json" is replaced whole after every finished range: a reader never finds it empty or
// cut short, and a process killed meanwhile leaves a record of every range it had recorded.
TEST(UpdateResume, TheResumeRecordIsNeverSeenPartlyWritten) {
  Server server;
  Install inst;
  // 120 small entries, each its own range: "partial.json" is rewritten 120 times.
  std::vector<Spec> specs;
  for (std::uint32_t i = 0; i < 120; ++i) {
    specs.push_back({fmt::format("e/{:03}.bin", i), 1500, i + 1,
                     i == 0 ? std::uint64_t{0} : std::uint64_t{200 * 1024}});
  }
  const BuiltPack pack = make_pack("r", specs);
  server.publish(pack);
  // Sixty ranges are answered, a little apart; the rest are held until the child is gone, so the
  // reader sees sixty recorded however slowly it runs.
  server.cdn.script(pack.manifest.pack.key,
                    std::vector<kest_test::CdnFault>(60, kest_test::CdnFault{}.delay_head(5ms)));
  server.cdn.set_fault(pack.manifest.pack.key, kest_test::CdnFault{}.delay_head(1h));
  auto child = spawn_update_child(server, inst);
  ASSERT_TRUE(child.valid());

  const auto record = inst / "partial.json";
  std::size_t reads = 0;
  std::size_t recorded = 0;
  std::vector<std::string> unreadable;
  // Each rewrite lists one more range, so its size differs from the one before; a record written
  // in place would show other sizes on the way. The file is read whenever its size changes and
  // is otherwise left closed: on Windows an open reader keeps a rename from replacing the file,
  // and a reader that held it without pause could make the child's rename wait until it fails.
  std::optional<std::uintmax_t> last_size;
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // hang guard
  while (recorded < 60 && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(record, ec);
    if (ec || size == last_size) continue;  // not written yet, or not rewritten since
    auto bytes = kest_platform::read_file(record);
    if (!bytes) continue;  // replaced between the two looks
    last_size = bytes->size();
    ++reads;
    auto state = kespack::json::read<install::PartialState>(*bytes);
    if (!state) {
      unreadable.emplace_back(bytes->begin(), bytes->end());
      continue;
    }
    recorded = state->done_ranges.size();
  }
  kill_child(child);
  EXPECT_EQ(recorded, 60u);
  EXPECT_GT(reads, 0u);
  EXPECT_THAT(unreadable, ::testing::IsEmpty());
  auto at_kill = install::load_partial(inst.dir);
  ASSERT_TRUE(at_kill);
  EXPECT_EQ(at_kill->done_ranges.size(), recorded);
}

// Stopped between the commit and the saving of "install.json" (while the trees are extracted), a
// first install leaves a verified "game.kesp" and no record: the next run takes every entry from
// that pack, by its own index, and downloads nothing. The child stops there for certain: a folder
// stands where the first entry it extracts goes, so its run fails right after the commit. A
// failed run cleans nothing up, so the folder holds what a kill at that moment leaves.
TEST(UpdateResume, StoppedAfterTheCommitTheNextRunReusesThePackOnDisk) {
  std::vector<Spec> specs;
  for (std::uint32_t i = 0; i < 64; ++i) {
    specs.push_back({fmt::format("assets/{:02}.bin", i), 1024 * 1024, i + 1, 0});
  }
  const BuiltPack pack = make_pack("c", specs);
  Server server;
  Install inst;
  server.publish(pack);
  const auto obstacle = inst / "assets/00.bin";
  std::filesystem::create_directories(obstacle);
  auto child = spawn_update_child(server, inst);
  ASSERT_TRUE(child.valid());
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, std::optional<std::int32_t>(1)) << "the child's run did not fail";
  ASSERT_TRUE(std::filesystem::exists(inst / "game.kesp")) << "stopped before the commit";
  ASSERT_FALSE(std::filesystem::exists(inst / "install.json"));
  EXPECT_FALSE(std::filesystem::exists(inst / "partial.json"));
  EXPECT_FALSE(std::filesystem::exists(inst / "assets/01.bin")) << "extracted past the folder";
  std::filesystem::remove(obstacle);

  server.cdn.reset_counters();
  auto [ctx, rx] = inst.context(server);
  kest_test::LogCapture logs;
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_THAT(server.cdn.ranges(pack.manifest.pack.key), ::testing::IsEmpty());
  EXPECT_THAT(refetch_warnings(logs), ::testing::IsEmpty());
  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
  EXPECT_EQ(read_bytes(inst / "assets/00.bin"), kest_test::pattern_bytes(1024 * 1024, 1));
  EXPECT_EQ(read_bytes(inst / "assets/63.bin"), kest_test::pattern_bytes(1024 * 1024, 64));
  ASSERT_TRUE(install::load_state(inst.dir));
  EXPECT_EQ(install::load_state(inst.dir)->build, "c");
}

// The pack on disk is of the new build while "install.json" names the one before (a failure or
// a crash after the commit): entries come from the pack on disk, each checked like every reused
// entry.
TEST(UpdateResume, ThePackOnDiskIsJudgedByItsOwnIndex) {
  const std::vector<Spec> a_specs = {{"a/keep.bin", 40000, 1, 0}, {"a/old.bin", 30000, 2, 0}};
  const std::vector<Spec> b_specs = {{"a/keep.bin", 40000, 1, 0},
                                     {"a/new1.bin", 30000, 3, 200 * 1024},
                                     {"a/new2.bin", 30000, 4, 200 * 1024}};
  const BuiltPack a = make_pack("A", a_specs);
  const BuiltPack b = make_pack("B", b_specs);
  struct Case {
    const char* name;
    bool damage_new1;  // one byte of a/new1.bin in "game.kesp" changed
    std::vector<std::string> ranges;
    std::vector<std::string> warnings;
  };
  const auto& new1 = b.manifest.entries[1];
  const std::vector<Case> cases = {
      {"intact", false, {}, {}},
      {"an entry of the pack on disk damaged",
       true,
       {range_header(new1.offset, new1.stored_len)},
       {"a/new1.bin: reusable entry did not verify; refetching"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Install inst;
    server.publish(a);
    {
      auto [ctx, rx] = inst.context(server);
      ASSERT_TRUE(update::run(ctx));
    }
    const auto a_record = *install::load_state(inst.dir);
    server.publish(b);
    {
      auto [ctx, rx] = inst.context(server);
      ASSERT_TRUE(update::run(ctx));
    }
    ASSERT_TRUE(install::save_state(inst.dir, a_record));
    if (c.damage_new1) {
      Bytes damaged = b.bytes;
      damaged[new1.offset + 10] ^= 0xFF;
      write_bytes(inst / "game.kesp", damaged);
    }
    server.cdn.reset_counters();
    kest_test::LogCapture logs;
    auto [ctx, rx] = inst.context(server);
    auto result = update::run(ctx);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(server.cdn.ranges(b.manifest.pack.key), c.ranges);
    EXPECT_EQ(refetch_warnings(logs), c.warnings);
    EXPECT_EQ(read_bytes(inst / "game.kesp"), b.bytes);
    EXPECT_EQ(install::load_state(inst.dir)->build, "B");
  }
}

// Records that are not resumed from: every range is fetched again.
TEST(UpdateResume, RecordsThatAreNotResumed) {
  struct Case {
    const char* name;
    std::function<void(Interrupted&)> change;
    const char* info;  // the info record before "fetching …", if any
  };
  const std::vector<Case> cases = {
      {"a plan with another number of ranges",
       [](Interrupted& r) {
         auto p = *install::load_partial(r.inst.dir);
         p.plan.ranges = 99;
         ASSERT_TRUE(install::save_partial(r.inst.dir, p));
       },
       "the download plan changed; refetching this build's ranges"},
      {"another build",
       [](Interrupted& r) {
         auto p = *install::load_partial(r.inst.dir);
         p.build = "8";
         p.done_ranges = {0, 1, 2, 3, 4, 5};
         ASSERT_TRUE(install::save_partial(r.inst.dir, p));
         // Garbage beyond the pack's length goes too: the file is truncated and rebuilt.
         write_bytes(install::partial_pack_path(r.inst.dir), Bytes(3 * 1024 * 1024, 0xAB));
       },
       nullptr},
      {"the partial pack deleted",
       [](Interrupted& r) { std::filesystem::remove(install::partial_pack_path(r.inst.dir)); },
       nullptr},
      {"the partial pack replaced by a folder",
       [](Interrupted& r) {
         std::filesystem::remove(install::partial_pack_path(r.inst.dir));
         std::filesystem::create_directory(install::partial_pack_path(r.inst.dir));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Interrupted run1;
    c.change(run1);
    auto [ctx, rx] = run1.inst.context(run1.server);
    kest_test::LogCapture logs;
    auto result = update::run(ctx);
    if (std::string_view(c.name) == "the partial pack replaced by a folder") {
      // Not a resume candidate; opening it for writing then fails.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(sorted(run1.server.cdn.ranges(run1.pack.manifest.pack.key)),
              headers_of(run1.ranges, {}));
    std::vector<std::string> want;
    if (c.info != nullptr) want.emplace_back(c.info);
    want.emplace_back("fetching 6 of 6 ranges, 6 at a time");
    EXPECT_EQ(logs.messages(spdlog::level::info), want);
    EXPECT_EQ(read_bytes(run1.inst / "game.kesp"), run1.pack.bytes);
  }
}

}  // namespace

namespace {

// A run that starts a new partial pack removes the record left beside the old one first: a run
// that then fails before its own record is written leaves no record naming the new file's bytes.
TEST(UpdateResume, ANewPartialPackTakesNoOldRecordAlong) {
  Interrupted run1;
  ASSERT_TRUE(install::load_partial(run1.inst.dir));
  std::filesystem::remove(install::partial_pack_path(run1.inst.dir));
  // The next record cannot be written: the run fails after creating the new partial pack.
  std::filesystem::create_directory(run1.inst / "partial.json.tmp");
  {
    auto [ctx, rx] = run1.inst.context(run1.server);
    auto failed = update::run(ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  }
  EXPECT_TRUE(std::filesystem::exists(install::partial_pack_path(run1.inst.dir)));
  EXPECT_EQ(install::load_partial(run1.inst.dir), std::nullopt);
  std::filesystem::remove(run1.inst / "partial.json.tmp");
  run1.server.cdn.reset_counters();
  auto [ctx, rx] = run1.inst.context(run1.server);
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(sorted(run1.server.cdn.ranges(run1.pack.manifest.pack.key)),
            headers_of(run1.ranges, {}));
  EXPECT_EQ(read_bytes(run1.inst / "game.kesp"), run1.pack.bytes);
}

// A resumed run checks a reused entry before writing it: where the entry failed before and was
// downloaded, in a range already recorded, its failing copy must not overwrite the good bytes.
TEST(UpdateResume, AReusedEntryThatFailsAgainLeavesItsRecordedRangeAlone) {
  const std::vector<Spec> a_specs = {{"a/damaged.bin", 40000, 1, 0},
                                     {"a/keep.bin", 30000, 2, 200 * 1024},
                                     {"b/old.bin", 30000, 3, 200 * 1024}};
  const std::vector<Spec> b_specs = {{"a/damaged.bin", 40000, 1, 0},
                                     {"a/keep.bin", 30000, 2, 200 * 1024},
                                     {"b/new.bin", 30000, 4, 200 * 1024},
                                     {"c/last.bin", 30000, 5, 200 * 1024}};
  Server server;
  Install inst;
  const BuiltPack a = make_pack("A", a_specs);
  ASSERT_NO_FATAL_FAILURE(install_build(server, inst, a));
  Bytes installed = a.bytes;
  installed[a.entry("a/damaged.bin").offset + 5] ^= 0xFF;
  write_bytes(inst / "game.kesp", installed);

  // The first run fetches the damaged entry and the new one, and fails on the last range: the
  // object is cut before it.
  const BuiltPack b = make_pack("B", b_specs);
  server.publish(b);
  const auto& last = b.entry("c/last.bin");
  server.cdn.put(
      b.manifest.pack.key,
      Bytes(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(last.offset)));
  {
    auto [ctx, rx] = inst.context(server);
    ASSERT_FALSE(update::run(ctx));
  }
  auto record = install::load_partial(inst.dir);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->done_ranges.size(), 2u);

  server.cdn.put(b.manifest.pack.key, b.bytes);
  server.cdn.reset_counters();
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_THAT(server.cdn.ranges(b.manifest.pack.key),
              ::testing::ElementsAre(range_header(last.offset, last.stored_len)));
  EXPECT_EQ(read_bytes(inst / "game.kesp"), b.bytes);
}

}  // namespace
