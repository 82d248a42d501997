// The end of an update: the game binary (retries, digests, zstd), the executable's replacement,
// and the extraction of the "assets/" and platform trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kest_launcher_core/testing.hpp"
#include "support/log_capture.hpp"
#include "support/system.hpp"
#include "update_engine.hpp"
#include "update_test_support.hpp"

namespace {

using namespace update_test;
using core::CoreError;
using ::testing::ElementsAre;

const std::vector<Spec> SPECS = {{"assets/a.bin", 4000, 1, 0}, {"assets/b.bin", 6000, 2, 0}};

TEST(UpdateBinary, MissingBinaryInstallsThePackOnly) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("5", SPECS);
  server.publish(pack);
  std::filesystem::create_directories(inst.dir);
  write_bytes(inst / "kestrelune.exe", kest_test::bytes_of("old game"));
  auto [ctx, rx] = inst.context(server);
  Recorder recorder(std::move(rx));
  kest_test::LogCapture logs;
  ASSERT_TRUE(update::run(ctx));
  const auto states = Recorder::states(recorder.finish());
  EXPECT_THAT(logs.messages(spdlog::level::warn),
              ElementsAre("build 5 ships no windows-x86_64 binary; pack only"));
  EXPECT_EQ(states.back(), "installing");
  EXPECT_THAT(states, ::testing::Not(::testing::Contains("fetching_binary")));
  EXPECT_EQ(read_bytes(inst / "kestrelune.exe"), kest_test::bytes_of("old game"));
  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
}

TEST(UpdateBinary, BrokenFirstTryRestartsFromZero) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("5", SPECS);
  const Binary binary = make_binary("bin/5.zst", 2 * 1024 * 1024, 3);
  ASSERT_GT(binary.stored.size(), 100'000u);
  server.publish_with_binary(pack, binary);
  // The first try breaks off after half the binary. The second sends it a quarter at a time, a
  // second apart. On the test clock the ticker shows the half during the pause before the retry,
  // and less once the retry has begun, before its second quarter comes.
  const auto half = binary.stored.size() / 2;
  const auto quarter = (binary.stored.size() + 3) / 4;
  server.cdn.script(binary.info.key,
                    {kest_test::CdnFault{}.in_chunks(binary.stored.size() / 20).cut(half),
                     kest_test::CdnFault{}.in_chunks(quarter).stall(1s)});
  auto [ctx, rx] = inst.context(server);
  Recorder recorder(std::move(rx));
  kest_test::LogCapture logs;
  // Whether the ticker has shown `half`, and afterwards something below it if `then_less`.
  const auto ticker_showed = [&recorder, half](bool then_less) {
    return recorder.wait_until([&](const std::vector<core::Progress>& values) {
      bool had_half = false;
      for (const auto& v : values) {
        const auto* f = std::get_if<core::progress::FetchingBinary>(&v);
        if (f == nullptr) continue;
        if (had_half && f->done_bytes < half) return true;
        had_half = had_half || f->done_bytes == half;
      }
      return had_half && !then_less;
    });
  };
  kest_launcher_core::testing::ManualClock clock;
  const auto t0 = clock.now();
  std::jthread driver([&] {
    const auto tick = update::TICK_PERIOD;
    EXPECT_TRUE(clock.wait_for_waiter(t0 + 500ms)) << "the pause before the retry";
    EXPECT_TRUE(clock.wait_for_waiter(t0 + tick)) << "the ticker";
    clock.advance(tick);
    EXPECT_TRUE(ticker_showed(false));
    clock.advance(500ms - tick);
    // The retry has begun (its shown bytes start from zero) and has its first quarter sent.
    EXPECT_TRUE(server.cdn.wait_for_requests(binary.info.key, 2)) << "the retry";
    EXPECT_TRUE(clock.wait_for_waiter(t0 + 1500ms)) << "the server's pause";
    EXPECT_TRUE(clock.wait_for_waiter(t0 + 3 * tick)) << "the ticker";
    clock.advance(3 * tick - 500ms);
    EXPECT_TRUE(ticker_showed(true));
    for (auto next = t0 + 1500ms; next <= t0 + 3500ms; next += 1s) {
      EXPECT_TRUE(clock.wait_for_waiter(next)) << "the server's pause";
      clock.advance(next - clock.now());
    }
  });
  auto result = update::run(ctx);
  driver.join();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_GE(clock.now() - t0, 500ms);  // the pause before the retry

  EXPECT_EQ(server.cdn.requests(binary.info.key), 2u);
  EXPECT_EQ(read_bytes(inst / "kestrelune.exe"), binary.raw);
  EXPECT_FALSE(std::filesystem::exists(inst / "bin.download"));
  const auto warnings = logs.messages(spdlog::level::warn, "kest_launcher_core::remote");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("bin/5.zst: attempt 1 failed: "));

  // The shown bytes climb during the first try, fall back when the second starts, and never
  // exceed what one try delivers.
  std::vector<std::uint64_t> shown;
  for (const auto& v : recorder.finish()) {
    if (const auto* f = std::get_if<core::progress::FetchingBinary>(&v)) {
      EXPECT_EQ(f->total_bytes, binary.stored.size());
      EXPECT_LE(f->done_bytes, binary.stored.size());
      shown.push_back(f->done_bytes);
    }
  }
  bool fell = false;
  for (std::size_t i = 1; i < shown.size(); ++i) fell = fell || shown[i] < shown[i - 1];
  EXPECT_TRUE(fell) << ::testing::PrintToString(shown);
}

// Failures after the pack verified: the kinds are not Verification (the verified pack is kept),
// except for a bad digest text in the manifest.
TEST(UpdateBinary, Failures) {
  struct Case {
    const char* name;
    std::function<void(Binary&)> change;  // what is published
    CoreError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"stored bytes differ", [](Binary& b) { b.stored.back() ^= 0x55; },
       CoreError::Kind::BadObject, "bin/5.zst: stored hash"},
      {"not zstd",
       [](Binary& b) {
         b.stored = kest_test::bytes_of("definitely not a zstd frame");
         b.info.blake3_stored = kest_test::blake3_hex(b.stored);
       },
       CoreError::Kind::BadObject, "bin/5.zst: zstd: Unknown frame descriptor"},
      {"larger than raw_len", [](Binary& b) { b.info.raw_len -= 1; }, CoreError::Kind::BadObject,
       "bin/5.zst: zstd: Destination buffer is too small"},
      {"shorter than raw_len", [](Binary& b) { b.info.raw_len += 1; }, CoreError::Kind::BadObject,
       "bin/5.zst: zstd: output ends after 307200 bytes, short of raw_len 307201"},
      // Nothing is sized by the claim: the output is simply short of it.
      {"raw_len beyond any buffer",
       [](Binary& b) { b.info.raw_len = std::numeric_limits<std::uint64_t>::max(); },
       CoreError::Kind::BadObject,
       "bin/5.zst: zstd: output ends after 307200 bytes, short of raw_len 18446744073709551615"},
      {"frame cut short",
       [](Binary& b) {
         b.stored.resize(b.stored.size() / 2);
         b.info.blake3_stored = kest_test::blake3_hex(b.stored);
       },
       CoreError::Kind::BadObject, "bin/5.zst: zstd: Src size is incorrect"},
      {"raw bytes differ", [](Binary& b) { b.info.blake3_raw = kest_test::blake3_hex(b.stored); },
       CoreError::Kind::BadObject, "bin/5.zst: raw hash"},
      {"bad stored digest text", [](Binary& b) { b.info.blake3_stored = "00"; },
       CoreError::Kind::Verification, "bin/5.zst: bad hash in manifest"},
      {"bad raw digest text", [](Binary& b) { b.info.blake3_raw += "00"; },
       CoreError::Kind::Verification, "bin/5.zst: bad hash in manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Install inst;
    const BuiltPack pack = make_pack("5", SPECS);
    Binary binary = make_binary("bin/5.zst");
    c.change(binary);
    server.publish_with_binary(pack, binary);
    auto [ctx, rx] = inst.context(server);
    Recorder recorder(std::move(rx));
    auto result = update::run(ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_THAT(Recorder::states(recorder.finish()),
                ::testing::Not(::testing::Contains("installing")));
    // The stored digest text is judged after the download, which then stays as written.
    EXPECT_EQ(std::filesystem::exists(inst / "bin.download"),
              std::string_view(c.name) == "bad stored digest text");
    EXPECT_FALSE(std::filesystem::exists(inst / "kestrelune.exe"));
    EXPECT_FALSE(std::filesystem::exists(inst / "game.kesp"));
    // The verified download stays for the next run.
    EXPECT_TRUE(std::filesystem::exists(inst / "game.kesp.partial"));
    EXPECT_TRUE(std::filesystem::exists(inst / "partial.json"));
  }
}

// After a bad binary the next run finds every range done: no range request, a new verification
// and a new binary download.
TEST(UpdateBinary, NextRunOnlyFetchesTheBinaryAgain) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("5", SPECS);
  Binary good = make_binary("bin/5.zst");
  Binary bad = good;
  bad.stored[10] ^= 1;
  server.publish_with_binary(pack, good);
  server.cdn.put(good.info.key, bad.stored);
  {
    auto [ctx, rx] = inst.context(server);
    auto first = update::run(ctx);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), CoreError::Kind::BadObject);
  }
  server.cdn.put(good.info.key, good.stored);
  server.cdn.reset_counters();
  auto [ctx, rx] = inst.context(server);
  Recorder recorder(std::move(rx));
  kest_test::LogCapture logs;
  ASSERT_TRUE(update::run(ctx));
  EXPECT_EQ(server.cdn.requests(pack.manifest.pack.key), 0u);
  EXPECT_TRUE(logs.messages(spdlog::level::info).empty());  // no "fetching …" record
  EXPECT_EQ(Recorder::states(recorder.finish()).back(), "installing");
  EXPECT_EQ(read_bytes(inst / "kestrelune.exe"), good.raw);
  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
}

TEST(UpdateBinary, ExecutableThatCannotBeReplaced) {
  Server server;
  Install inst;
  const BuiltPack pack = make_pack("5", SPECS);
  const Binary binary = make_binary("bin/5.zst");
  server.publish_with_binary(pack, binary);
  // A non-empty folder where the executable goes: the rename over it fails.
  std::filesystem::create_directories(inst / "kestrelune.exe" / "held");
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Install);
  EXPECT_THAT(result.error().text(), ::testing::StartsWith("replacing kestrelune.exe: "));
  EXPECT_THAT(result.error().text(), ::testing::EndsWith(" (is the game running?)"));
  EXPECT_EQ(read_bytes(inst / "kestrelune.exe.new"), binary.raw);
  EXPECT_TRUE(std::filesystem::exists(inst / "game.kesp.partial"));  // nothing committed
  EXPECT_FALSE(std::filesystem::exists(inst / "game.kesp"));
}

TEST(UpdateExtract, AssetsAndThisPlatformsTree) {
  Server server;
  Install inst;
  kest_test::PackBuilder builder;
  builder.build_name("x").pack_key("packs/x.kesp");
  builder.add("assets/ui/logo.png", "logo")
      .add("assets", "not under assets/")
      .add("cef/windows-x86_64/bin/x.dll", "dll")
      .add("cef/windows-x86_64/resources.pak", "pak")
      .add("cef/linux-x86_64/y.so", "so")
      .add("cef/windows-x86_64.txt", "beside the tree")
      .add("levels/one.dat", "level");
  const BuiltPack pack = builder.build();
  server.publish(pack);
  auto [ctx, rx] = inst.context(server);
  ASSERT_TRUE(update::run(ctx));
  EXPECT_EQ(read_bytes(inst / "assets/ui/logo.png"), kest_test::bytes_of("logo"));
  EXPECT_EQ(read_bytes(inst / "bin/x.dll"), kest_test::bytes_of("dll"));
  EXPECT_EQ(read_bytes(inst / "resources.pak"), kest_test::bytes_of("pak"));
  for (const char* absent :
       {"assets/assets", "cef", "y.so", "linux-x86_64", "levels", "windows-x86_64.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(inst / absent)) << absent;
  }
}

TEST(UpdateExtract, CompressedAssetFailsAfterTheCommit) {
  Server server;
  Install inst;
  const BuiltPack old_pack = make_pack("1", SPECS);
  ASSERT_NO_FATAL_FAILURE(install_build(server, inst, old_pack));
  kest_test::PackBuilder builder;
  builder.build_name("2").pack_key("packs/2.kesp");
  builder.add("assets/packed.bin", zstd_compress(kest_test::pattern_bytes(5000, 1)),
              kespack::reader::FLAG_ZSTD, 5000);
  const BuiltPack pack = builder.build();
  server.publish(pack);
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Verification);
  EXPECT_EQ(result.error().text(),
            "pack unsupported: \"assets/packed.bin\" is zstd-compressed and this build has no "
            "zstd");
  EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);  // committed
  EXPECT_EQ(install::load_state(inst.dir)->build, "1");   // still the old record
}

// Destinations of tree entries stay inside the install folder.
TEST(UpdateExtract, DestinationsStayInsideTheFolder) {
  const std::filesystem::path dir = "/srv/games/kest";
  struct Case {
    const char* path;
    const char* prefix;
    bool strip;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"assets/ui/logo.png", "assets/", false, "/srv/games/kest/assets/ui/logo.png"},
      {"cef/windows-x86_64/bin/x.dll", "cef/windows-x86_64/", true, "/srv/games/kest/bin/x.dll"},
      {"cef/windows-x86_64//etc/passwd", "cef/windows-x86_64/", true, nullptr},
      {"cef/windows-x86_64/../../../etc/passwd", "cef/windows-x86_64/", true, nullptr},
      {"cef/windows-x86_64/a/./b", "cef/windows-x86_64/", true, nullptr},
      {"cef/windows-x86_64/", "cef/windows-x86_64/", true, nullptr},
      {"cef/windows-x86_64/a\\..\\..\\b", "cef/windows-x86_64/", true, nullptr},
      {"assets/../../x", "assets/", false, nullptr},
      {"/etc/passwd", "assets/", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto dest = update::extract_destination(dir, c.path, c.prefix, c.strip);
    if (c.want == nullptr) {
      ASSERT_FALSE(dest);
      EXPECT_EQ(dest.error().kind(), CoreError::Kind::Verification);
      EXPECT_EQ(dest.error().text(), kespack::reader::quote_path(c.path) +
                                         ": destination lies outside the install folder");
    } else {
      ASSERT_TRUE(dest) << dest.error().display();
      EXPECT_EQ(*dest, std::filesystem::path(c.want));
    }
  }
  // A drive-named rest ("C:/Windows/x.dll") is refused where the system has drive names and is an
  // ordinary folder name inside the install folder elsewhere.
  auto drive = update::extract_destination(dir, "cef/windows-x86_64/C:/Windows/x.dll",
                                           "cef/windows-x86_64/", true);
  if (std::filesystem::path("C:/x").has_root_name()) {
    EXPECT_FALSE(drive);
  } else {
    ASSERT_TRUE(drive);
    EXPECT_EQ(*drive, dir / "C:" / "Windows" / "x.dll");
  }
}

}  // namespace

namespace {

// Links planted in the install folder before an update, each pointing outside it: the update
// writes nothing through them. A linked file is replaced by the real file; a linked folder on the
// way to an extracted file fails the extraction with a clear error.
TEST(UpdateLinks, NothingIsWrittenThroughAPlantedLink) {
  struct Case {
    const char* at;     // the link, relative to the install folder
    bool to_folder;     // the link points to a folder (else to a file)
    bool update_fails;  // else the update succeeds and `at` ends as a regular file (or gone)
  };
  const Case cases[] = {
      {"assets", true, true},
      {"assets/ui", true, true},
      {"assets/ui/logo.png", false, false},
      {"bin/x.dll", false, false},
      {"kestrelune.exe", false, false},
      {"kestrelune.exe.new", false, false},
      {"bin.download", false, false},
      {"install.json.tmp", false, false},
      {"partial.json", false, false},
      {"partial.json.tmp", false, false},
      {"game.kesp.partial", false, false},
  };
  kest_test::PackBuilder builder;
  builder.build_name("x").pack_key("packs/x.kesp");
  builder.add("assets/ui/logo.png", "logo").add("cef/windows-x86_64/bin/x.dll", "dll");
  const BuiltPack pack = builder.build();
  const Binary binary = make_binary("bin.zst");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // Under wine only links to folders can be planted (see make_folder_link).
    if (kest_test::ON_WINDOWS && !c.to_folder) continue;
    Server server;
    Install inst;
    server.publish_with_binary(pack, binary);
    const std::filesystem::path outside = inst.root / "outside";
    std::filesystem::create_directories(outside);
    write_bytes(outside / "file", kest_test::bytes_of("outside"));
    const std::filesystem::path link = (inst / c.at).make_preferred();
    std::filesystem::create_directories(link.parent_path());
    if (c.to_folder) {
      ASSERT_TRUE(kest_test::make_folder_link(outside, link));
    } else {
      std::filesystem::create_symlink(outside / "file", link);
    }

    auto [ctx, rx] = inst.context(server);
    auto result = update::run(ctx);
    EXPECT_EQ(read_bytes(outside / "file"), kest_test::bytes_of("outside"));
    std::vector<std::string> outside_names;
    for (const auto& e : std::filesystem::directory_iterator(outside)) {
      outside_names.push_back(e.path().filename().string());
    }
    EXPECT_THAT(outside_names, ElementsAre("file"));
    if (c.update_fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
      EXPECT_EQ(
          result.error().display(),
          "io: " + link.string() + ": is a link, and the update writes nothing through a link");
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    const auto status = std::filesystem::symlink_status(link);
    EXPECT_TRUE(status.type() == std::filesystem::file_type::regular ||
                status.type() == std::filesystem::file_type::not_found);
    EXPECT_EQ(read_bytes(inst / "assets/ui/logo.png"), kest_test::bytes_of("logo"));
    EXPECT_EQ(read_bytes(inst / "bin/x.dll"), kest_test::bytes_of("dll"));
    EXPECT_EQ(read_bytes(inst / "kestrelune.exe"), binary.raw);
    EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
  }
}

}  // namespace
