// The engine end to end against the fake CDN: first install, delta update, the up-to-date test,
// the manifest refusals that precede any file operation, and the progress values of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kest_launcher_core/testing.hpp"
#include "kest_platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/refused_allocation.hpp"
#include "support/system.hpp"
#include "update_test_support.hpp"

namespace {

using namespace update_test;
using core::CoreError;
using ::testing::ElementsAre;

const std::vector<Spec> BUILD_A = {
    {"assets/change.bin", 50 * 1024, 2, 0},
    {"assets/gone.bin", 30 * 1024, 3, 200 * 1024},
    {"assets/keep.bin", 100 * 1024, 1, 200 * 1024},
    {"data/moved.bin", 60 * 1024, 4, 200 * 1024},
};
// keep.bin unchanged at another offset, moved.bin unchanged and moved ahead of others,
// change.bin changed, gone.bin removed, new.bin added.
const std::vector<Spec> BUILD_B = {
    {"data/moved.bin", 60 * 1024, 4, 0},
    {"assets/keep.bin", 100 * 1024, 1, 200 * 1024},
    {"assets/change.bin", 50 * 1024, 5, 200 * 1024},
    {"assets/new.bin", 40 * 1024, 6, 200 * 1024},
};

TEST(UpdateRun, FirstInstallFromNothing) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("1", BUILD_A);
  const Binary binary = make_binary("bin/1/kestrelune.exe.zst");
  server.publish_with_binary(pack, binary, "release-1");
  auto [ctx, rx] = inst.context(server);

  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "release-1");  // the build of "latest.json", not of the manifest

  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
  EXPECT_EQ(read_bytes(inst / "kestrelune.exe"), binary.raw);
  if constexpr (!kest_test::ON_WINDOWS) {  // Windows has no permission bits to set
    const auto perms = std::filesystem::status(inst / "kestrelune.exe").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::mask, std::filesystem::perms(0755));
  }
  EXPECT_EQ(read_bytes(inst / "assets/keep.bin"), kest_test::pattern_bytes(100 * 1024, 1));
  for (const char* gone :
       {"game.kesp.partial", "partial.json", "bin.download", "kestrelune.exe.new"}) {
    EXPECT_FALSE(std::filesystem::exists(inst / gone)) << gone;
  }
  auto state = install::load_state(inst.dir);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->build, "1");
  EXPECT_EQ(state->previous_build, std::nullopt);
  Manifest expected = pack.manifest;
  expected.binaries["windows-x86_64"] = binary.info;
  EXPECT_EQ(state->manifest, expected);

  // Every entry fetched, each in a range of its own: the 200 KiB gaps between them are wider
  // than the coalescing gap, so no filler travels.
  EXPECT_THAT(sorted(server.cdn.ranges(pack.manifest.pack.key)),
              ElementsAre("bytes=256064-286783", "bytes=491584-593983", "bytes=64-51263",
                          "bytes=798784-860223"));
  EXPECT_EQ(server.cdn.requests(binary.info.key), 1u);
}

// Whatever a step throws ends the run as its error, and the next run goes on as if there had
// been none: here the run's first allocation fails.
TEST(UpdateRun, AThrownFailureIsTheRunsError) {
  if (!kest_test::allocation_refusal_available()) {
    GTEST_SKIP() << "the sanitizer's allocator refuses nothing";
  }
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("1", BUILD_A);
  server.publish(pack, "release-1");
  auto [ctx, rx] = inst.context(server);

  kest_test::refuse_next_allocation_here("no memory for the update");
  auto refused = update::run(ctx);
  EXPECT_TRUE(kest_test::allocation_refused());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Install);
  EXPECT_EQ(refused.error().display(), "install: update: no memory for the update");

  auto again = update::run(ctx);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, "release-1");
  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
}

TEST(UpdateRun, DeltaFetchesOnlyChangedEntries) {
  Server server;
  Install inst;
  const BuiltPack a = make_pack("A", BUILD_A);
  ASSERT_NO_FATAL_FAILURE(install_build(server, inst, a));
  const BuiltPack b = make_pack("B", BUILD_B);
  server.publish(b);
  server.cdn.reset_counters();
  auto [ctx, rx] = inst.context(server);

  kest_test::LogCapture logs;
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "B");

  // Only change.bin and new.bin travel, each its own range (the gaps exceed the coalescing gap).
  const auto& changed = b.entry("assets/change.bin");
  const auto& added = b.entry("assets/new.bin");
  EXPECT_EQ(sorted(server.cdn.ranges(b.manifest.pack.key)),
            sorted({range_header(changed.offset, changed.stored_len),
                    range_header(added.offset, added.stored_len)}));
  EXPECT_EQ(server.cdn.requests(a.manifest.pack.key), 0u);
  EXPECT_EQ(read_bytes(inst / "game.kesp"), b.bytes);
  EXPECT_THAT(logs.messages(spdlog::level::info, "kest_launcher_core::update"),
              ElementsAre("fetching 2 of 2 ranges, 6 at a time"));
  EXPECT_THAT(logs.messages(spdlog::level::warn, "kest_launcher_core::update"),
              ElementsAre("build B ships no windows-x86_64 binary; pack only"));

  auto state = install::load_state(inst.dir);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->build, "B");
  EXPECT_EQ(state->previous_build, "A");
  // Extraction overwrites and never deletes.
  EXPECT_EQ(read_bytes(inst / "assets/change.bin"), kest_test::pattern_bytes(50 * 1024, 5));
  EXPECT_TRUE(std::filesystem::exists(inst / "assets/gone.bin"));
}

TEST(UpdateRun, DamagedInstalledPackIsRefetchedWithWarnings) {
  Server server;
  Install inst;
  const BuiltPack a = make_pack("A", BUILD_A);
  ASSERT_NO_FATAL_FAILURE(install_build(server, inst, a));
  // An installed pack the reader refuses: every reusable entry is downloaded, one warning each,
  // and nothing is logged about the open failure itself.
  Bytes broken = read_bytes(inst / "game.kesp");
  broken[0] = 'X';
  write_bytes(inst / "game.kesp", broken);
  const BuiltPack b = make_pack("B", BUILD_B);
  server.publish(b);
  auto [ctx, rx] = inst.context(server);
  kest_test::LogCapture logs;
  ASSERT_TRUE(update::run(ctx));
  EXPECT_THAT(logs.messages(spdlog::level::warn),
              ElementsAre("assets/keep.bin: reusable entry did not verify; refetching",
                          "data/moved.bin: reusable entry did not verify; refetching",
                          "build B ships no windows-x86_64 binary; pack only"));
  EXPECT_EQ(read_bytes(inst / "game.kesp"), b.bytes);
}

// The up-to-date test compares the installed record's build with the manifest's, and the
// installed pack's length with the installed record's; no digest.
TEST(UpdateRun, UpToDateTest) {
  struct Case {
    const char* name;
    const char* installed_build;
    int pack;  // 0 missing, 1 recorded length but damaged, 2 other length
    bool up_to_date;
  };
  const Case cases[] = {
      {"same build, damaged pack of the recorded length", "1", 1, true},
      {"same build, pack missing", "1", 0, false},
      {"same build, pack of another length", "1", 2, false},
      {"other build", "0", 1, false},
  };
  const BuiltPack pack = make_pack("1", BUILD_A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Install inst;
    server.publish(pack, "latest-name-differs");
    std::filesystem::create_directories(inst.dir);
    ASSERT_TRUE(install::save_state(inst.dir, {c.installed_build, std::nullopt, pack.manifest}));
    Bytes on_disk = pack.bytes;
    on_disk[100] ^= 0xFF;
    if (c.pack == 2) on_disk.push_back(0);
    if (c.pack != 0) write_bytes(inst / "game.kesp", on_disk);

    auto [ctx, rx] = inst.context(server);
    Recorder recorder(std::move(rx));
    auto result = update::run(ctx);
    const auto states = Recorder::states(recorder.finish());
    ASSERT_TRUE(result) << result.error().display();
    if (c.up_to_date) {
      EXPECT_EQ(*result, "1");  // the manifest's build
      EXPECT_TRUE(in_order(states, {"checking", "up_to_date"})) << ::testing::PrintToString(states);
      EXPECT_EQ(states.back(), "up_to_date");
      EXPECT_EQ(server.cdn.requests(pack.manifest.pack.key), 0u);
      EXPECT_EQ(read_bytes(inst / "game.kesp"), on_disk);
      EXPECT_FALSE(std::filesystem::exists(inst / "partial.json"));
    } else {
      EXPECT_EQ(*result, "latest-name-differs");
      EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
    }
  }
}

// Manifests refused before any file operation: nothing is created, not even the install folder.
TEST(UpdateRun, ManifestRefusedBeforeAnyFileIsTouched) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string text;
  };
  std::vector<Case> cases = {
      {"63-character digest", [](Manifest& m) { m.entries[1].blake3.pop_back(); },
       "verification failed: assets/gone.bin: bad hash in manifest \u2014 the download was "
       "discarded"},
      {"non-hex digest", [](Manifest& m) { m.entries[0].blake3[0] = 'g'; },
       "verification failed: assets/change.bin: bad hash in manifest \u2014 the download was "
       "discarded"},
      {"path with a dot-dot component",
       [](Manifest& m) { m.entries[3].path = "data/../../escape.bin"; },
       "verification failed: pack corrupt: entry path \"data/../../escape.bin\" has a dot or "
       "empty component \u2014 the download was discarded"},
      {"paths out of order", [](Manifest& m) { std::swap(m.entries[0], m.entries[1]); },
       "verification failed: pack corrupt: index not sorted: \"assets/gone.bin\" then "
       "\"assets/change.bin\" \u2014 the download was discarded"},
      {"repeated path", [](Manifest& m) { m.entries[1].path = m.entries[0].path; },
       "verification failed: pack corrupt: index not sorted: \"assets/change.bin\" then "
       "\"assets/change.bin\" \u2014 the download was discarded"},
      {"entry inside the header",
       [](Manifest& m) {
         m.entries[0].offset = 10;
         m.entries[0].stored_len = 0;
         m.entries[0].blake3 = kest_test::blake3_hex({});
       },
       "verification failed: pack corrupt: entry \"assets/change.bin\" outside the file \u2014 "
       "the download was discarded"},
      {"executable name with a folder",
       [](Manifest& m) {
         m.binaries["windows-x86_64"] = make_binary("bin.zst").info;
         m.binaries["windows-x86_64"].exec = "../kestrelune.exe";
       },
       "verification failed: bin.zst: executable name \"../kestrelune.exe\" is not a file name "
       "in the install folder \u2014 the download was discarded"},
  };
  const std::string discarded = " \u2014 the download was discarded";
  cases.push_back(
      {"entry ending past the largest position",
       [](Manifest& m) { m.entries[3].offset = std::numeric_limits<std::uint64_t>::max() - 10; },
       "verification failed: pack corrupt: entry \"data/moved.bin\" outside the "
       "file" +
           discarded});
  // The index goes after the data: data ending just short of 2^64 leaves it no position.
  cases.push_back({"index ending past the largest position",
                   [](Manifest& m) {
                     m.entries[3].offset =
                         std::numeric_limits<std::uint64_t>::max() - m.entries[3].stored_len - 10;
                   },
                   "verification failed: pack corrupt: index range outside the file" + discarded});
  // The executable must not take the name of a folder that the extraction writes into.
  for (const std::string folder : {"assets", "Assets"}) {
    cases.push_back({"executable named " + folder,
                     [folder](Manifest& m) {
                       m.binaries["windows-x86_64"] = make_binary("bin.zst").info;
                       m.binaries["windows-x86_64"].exec = folder;
                     },
                     "verification failed: bin.zst: executable name \"" + folder +
                         "\" is a folder the update extracts into" + discarded});
  }
  cases.push_back({"executable named like a platform file's folder",
                   [](Manifest& m) {
                     m.binaries["windows-x86_64"] = make_binary("bin.zst").info;
                     m.binaries["windows-x86_64"].exec = "bin";
                     m.entries[3].path = "cef/windows-x86_64/bin/x.dll";
                   },
                   "verification failed: bin.zst: executable name \"bin\" is a folder the "
                   "update extracts into" +
                       discarded});
  // The install folder's own files, as the executable or as an extracted platform file.
  for (const std::string own :
       {"game.kesp", "game.kesp.partial", "install.json", "partial.json", "install.json.tmp",
        "partial.json.tmp", "bin.download", "logs", "Install.JSON"}) {
    cases.push_back({"executable named " + own,
                     [own](Manifest& m) {
                       m.binaries["windows-x86_64"] = make_binary("bin.zst").info;
                       m.binaries["windows-x86_64"].exec = own;
                     },
                     "verification failed: bin.zst: executable name \"" + own +
                         "\" is one of the install folder's own files" + discarded});
    cases.push_back({"platform file named " + own,
                     [own](Manifest& m) { m.entries[3].path = "cef/windows-x86_64/" + own; },
                     "verification failed: \"cef/windows-x86_64/" + own +
                         "\": destination is one of the install folder's own files" + discarded});
  }
  cases.push_back({"platform file inside the logs folder",
                   [](Manifest& m) { m.entries[3].path = "cef/windows-x86_64/logs/launcher.log"; },
                   "verification failed: \"cef/windows-x86_64/logs/launcher.log\": destination "
                   "is one of the install folder's own files" +
                       discarded});
  cases.push_back({"platform file named like the executable",
                   [](Manifest& m) {
                     m.binaries["windows-x86_64"] = make_binary("bin.zst").info;
                     m.entries[3].path = "cef/windows-x86_64/kestrelune.exe";
                   },
                   "verification failed: \"cef/windows-x86_64/kestrelune.exe\": destination is "
                   "the game executable" +
                       discarded});
  const BuiltPack pack = make_pack("1", BUILD_A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Install inst;
    Manifest m = pack.manifest;
    c.change(m);
    server.publish(pack.bytes, m);
    auto [ctx, rx] = inst.context(server);
    auto result = update::run(ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Verification);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_FALSE(std::filesystem::exists(inst.dir));
    EXPECT_EQ(server.cdn.requests(pack.manifest.pack.key), 0u);
  }
}

// A manifest whose paths the reader refuses must not replace a working install.
TEST(UpdateRun, BadPathsLeaveTheWorkingInstallAlone) {
  Server server;
  Install inst;
  const BuiltPack a = make_pack("A", BUILD_A);
  ASSERT_NO_FATAL_FAILURE(install_build(server, inst, a));
  // Paths in descending order, with a digest and layout that would verify.
  kest_test::PackBuilder builder;
  builder.build_name("B").pack_key("packs/B.kesp");
  builder.add("z.bin", "zzz").add("a.bin", "aaa");
  BuiltPack b = builder.build();
  Manifest m = b.manifest;
  std::reverse(m.entries.begin(), m.entries.end());
  server.publish(b.bytes, m);
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Verification);
  EXPECT_EQ(read_bytes(inst / "game.kesp"), a.bytes);
  EXPECT_EQ(install::load_state(inst.dir)->build, "A");
  EXPECT_FALSE(std::filesystem::exists(inst / "game.kesp.partial"));
}

TEST(UpdateRun, ManifestInconsistentWithItsPackLength) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("1", BUILD_A);
  Manifest m = pack.manifest;
  m.pack.len += 100;
  server.publish(pack.bytes, m);
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Verification);
  // 64 header bytes, four entries with three 200 KiB gaps up to 860224, then an index of 301
  // bytes (a count and four records of 59 bytes plus their paths).
  EXPECT_EQ(result.error().text(),
            "manifest inconsistent: data ends at 860224 + index 301 != pack len 860625");
}

TEST(UpdateRun, EmptyManifest) {
  Server server;
  Install inst;
  const BuiltPack pack = kest_test::PackBuilder().build_name("empty").build();
  ASSERT_EQ(pack.bytes.size(), 68u);
  server.publish(pack);
  auto [ctx, rx] = inst.context(server);
  ASSERT_TRUE(update::run(ctx));
  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
}

// What a forwarder sees on a full run, in order (values can be skipped, never reordered).
TEST(UpdateRun, ProgressSequence) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("1", BUILD_A);
  const Binary binary = make_binary("bin.zst");
  server.publish_with_binary(pack, binary);
  // Each transfer holds still for a second part-way: the pack's largest entry (100 KiB) after its
  // first 64 KiB, the binary (about 300 KiB) after 160 KiB. On the test clock that second ends
  // only once the reader has seen the phase, a part-done download value first.
  server.cdn.set_fault(pack.manifest.pack.key,
                       kest_test::CdnFault{}.in_chunks(64 * 1024).stall(1s));
  server.cdn.set_fault(binary.info.key, kest_test::CdnFault{}.in_chunks(160 * 1024).stall(1s));
  auto [ctx, rx] = inst.context(server);
  Recorder recorder(std::move(rx));
  // Whether the reader has seen a value of that state with at least `done` bytes done.
  const auto seen = [&recorder](std::string_view state, std::uint64_t done) {
    return recorder.wait_until([&](const std::vector<core::Progress>& values) {
      return std::any_of(values.begin(), values.end(), [&](const core::Progress& v) {
        const auto bytes = std::visit(
            [](const auto& p) -> std::uint64_t {
              if constexpr (requires { p.done_bytes; }) return p.done_bytes;
              return 0;
            },
            v);
        return core::progress_state(v) == state && bytes >= done;
      });
    });
  };
  {
    kest_launcher_core::testing::ManualClock clock;
    const auto t0 = clock.now();
    std::jthread driver([&] {
      // The three small ranges are in and the large one waits; the download ticker's next tick
      // shows them.
      EXPECT_TRUE(poll_until([&] {
        const auto p = install::load_partial(inst.dir);
        return p && p->done_ranges.size() == 3;
      }));
      EXPECT_TRUE(clock.wait_for_waiter(t0 + 1s)) << "the pack's pause";
      EXPECT_TRUE(clock.wait_for_waiter(t0 + update::TICK_PERIOD)) << "the download ticker";
      clock.advance(update::TICK_PERIOD);
      EXPECT_TRUE(seen("downloading", (50 + 30 + 60) * 1024));
      clock.advance(1s - update::TICK_PERIOD);
      EXPECT_TRUE(seen("fetching_binary", 0));
      EXPECT_TRUE(clock.wait_for_waiter(t0 + 2s)) << "the binary's pause";
      clock.advance(1s);
    });
    ASSERT_TRUE(update::run(ctx));
  }
  const auto values = recorder.finish();
  const auto states = Recorder::states(values);
  // Quick phases (checking, the verification of a small pack) can be skipped by a reader; the
  // slowed ones cannot, and nothing comes out of order.
  EXPECT_TRUE(
      in_order(states, {"checking", "downloading", "verifying", "fetching_binary", "installing"}))
      << ::testing::PrintToString(states);
  EXPECT_THAT(states, ::testing::Contains("downloading"));
  EXPECT_THAT(states, ::testing::Contains("fetching_binary"));
  EXPECT_EQ(states.back(), "installing");

  std::uint64_t last_done = 0;
  const std::uint64_t total = (50 + 30 + 100 + 60) * 1024;  // the four entries, no gap bytes
  for (const auto& v : values) {
    if (const auto* d = std::get_if<core::progress::Downloading>(&v)) {
      EXPECT_EQ(d->total_bytes, total);
      EXPECT_EQ(d->ranges_total, 4u);
      EXPECT_GE(d->done_bytes, last_done);
      EXPECT_LE(d->done_bytes, total);
      last_done = d->done_bytes;
    } else if (const auto* f = std::get_if<core::progress::FetchingBinary>(&v)) {
      EXPECT_EQ(f->total_bytes, binary.stored.size());
    } else if (const auto* ver = std::get_if<core::progress::Verifying>(&v)) {
      std::uint64_t entries = 0;
      for (const auto& e : pack.manifest.entries) entries += e.stored_len;
      EXPECT_EQ(ver->total_bytes, entries + pack.bytes.size());
    }
  }
  EXPECT_GT(last_done, 0u);
}

}  // namespace

// A non-ASCII install folder and entry names, end to end: the folder, the extracted files and
// "install.json" all name the same places on every system.
TEST(UpdateRun, NonAsciiInstallFolderAndNames) {
  Server server;
  Install inst;
  inst.dir = inst.root /
             kest_platform::path_from_utf8("Spiele \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
  const std::string name = "assets/carte \xC3\xA9t\xC3\xA9 \xF0\x9F\x97\xBA.bin";
  const BuiltPack pack = make_pack("1", {{name, 10 * 1024, 7, 0}});
  const Binary binary = make_binary("bin/1/kestrelune.exe.zst");
  server.publish_with_binary(pack, binary, "release-1");
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_bytes(inst.dir / kest_platform::path_from_utf8(name)),
            kest_test::pattern_bytes(10 * 1024, 7));
  EXPECT_EQ(read_bytes(inst / "kestrelune.exe"), binary.raw);
  auto state = install::load_state(inst.dir);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->build, "1");
  ASSERT_EQ(state->manifest.entries.size(), 1u);
  EXPECT_EQ(state->manifest.entries[0].path, name);
}
