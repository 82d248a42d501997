// The demo game and the demo asset generator, run as the programs they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kespack/manifest.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/process.hpp"
#include "kest_publish/release.hpp"
#include "support/pack_builder.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::optional<std::int32_t> code;
  // The exit code is empty when the program could not be started or the wait failed. Standard
  // output and error share one file, so the output holds both streams in the order they were
  // written.
  std::string output;
};

// Runs the program to its end with its standard output and error in a file.
Outcome run(const fs::path& program, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {}) {
  // The output file lives in a scratch folder of its own for this one run. Its text is read back
  // into the Outcome before returning, so nothing after the return needs the file.
  kest_test::ScratchDir dir{"kest-demo-run"};
  const fs::path out = dir / "output.txt";
  auto file = kest_platform::File::create(out);
  if (!file) {
    ADD_FAILURE() << file.error().message();
    return {};
  }
  // With standard input on null, a program that reads it sees end of input instead of waiting.
  // Because search_path is off, `program` is used exactly as given.
  kest_platform::SpawnOptions options{.program = program,
                                      .args = std::move(args),
                                      .env = std::move(env),
                                      .working_dir = std::nullopt,
                                      .in = kest_platform::Stdio::null(),
                                      .out = kest_platform::Stdio::to(*file),
                                      .err = kest_platform::Stdio::to(*file),
                                      .search_path = false};
  auto child = kest_platform::spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {};
  }
  // The wait comes before the read so that the file holds the program's full output.
  auto code = child->wait();
  if (!code) ADD_FAILURE() << code.error().message();
  auto bytes = kest_platform::read_file(out);
  // If the file cannot be read, the output is left empty; the caller's checks on the text then
  // fail.
  return {code ? *code : std::nullopt,
          bytes ? std::string(bytes->begin(), bytes->end()) : std::string()};
}

// The pack has two entries, and the token travels only in the environment. `--seconds 0` skips the
// play loop, so the run ends straight after the listing.
TEST(DemoGame, ShowsThatASessionArrivedButNeverTheToken) {
  kest_test::ScratchDir dir{"kest-demo-game"};
  const fs::path pack = dir / "game.kesp";
  kest_test::PackBuilder()
      .add("assets/readme.txt", "Kestrelune demo build 7\nmore")
      .add("assets/z.bin", "zzz")
      .build()
      .write_to(pack);
  const std::string token = "session-token-3f9a0c";
  const Outcome r =
      run(DEMO_GAME_PATH, {"--pack", pack.string(), "--seconds", "0"}, {{"KEST_SESSION", token}});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, testing::HasSubstr("received KEST_SESSION"));
  // The token's own text must appear nowhere in the combined output, even though the line saying
  // it arrived does appear.
  EXPECT_THAT(r.output, testing::Not(testing::HasSubstr(token)));
  EXPECT_THAT(r.output, testing::HasSubstr("--pack " + pack.string() + "\n"));
  EXPECT_THAT(r.output, testing::HasSubstr("the pack holds 2 entries"));
  EXPECT_THAT(r.output, testing::HasSubstr("  assets/z.bin (3 bytes)"));
  // The readme holds "…build 7\nmore", and only the text up to the first newline is printed. The
  // match on "7\n" shows that "more" was cut off.
  EXPECT_THAT(r.output, testing::HasSubstr("assets/readme.txt: Kestrelune demo build 7\n"));
}

TEST(DemoGame, APackThatDoesNotOpenIsAFailure) {
  kest_test::ScratchDir dir{"kest-demo-game"};
  const Outcome r =
      run(DEMO_GAME_PATH, {"--pack", (dir / "missing.kesp").string(), "--seconds", "0"});
  // For a pack path that does not exist, the game exits with 1 and passes on the reader's error
  // text, which here begins with "pack i/o:".
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.output, testing::HasSubstr("cannot open the pack: pack i/o:"));
}

// Each further demo build changes a few entries and keeps the rest byte for byte.
TEST(DemoAssets, EachBuildChangesAFewEntriesOfThePrevious) {
  kest_test::ScratchDir dir{"kest-demo-assets"};
  std::vector<kespack::manifest::Manifest> manifests;
  // Builds 1 to 3 are each generated into their own folder. Each is then packed in memory the same
  // way publish does it, so no release is written. manifests[k] therefore belongs to build k + 1.
  for (int build = 1; build <= 3; ++build) {
    const fs::path out = dir / ("build-" + std::to_string(build));
    const Outcome r =
        run(DEMO_ASSETS_PATH, {"--output", out.string(), "--build", std::to_string(build)});
    ASSERT_EQ(r.code, 0) << r.output;
    auto items = kest_publish::read_folder(out);
    ASSERT_TRUE(items) << items.error();
    auto layout = kest_publish::place_entries(*items);
    ASSERT_TRUE(kest_publish::finish_pack(layout));
    // The checks below compare only the entries, so the pack key and creation time are the same
    // for every build.
    manifests.push_back(kest_publish::pack_manifest(layout, std::to_string(build), "p", 0));
  }
  std::uint64_t assets = 0;
  std::uint64_t platform = 0;
  for (const auto& e : manifests[0].entries) {
    (e.path.starts_with("assets/") ? assets : platform) += e.stored_len;
    EXPECT_TRUE(e.path.starts_with("assets/") || e.path.starts_with("cef/windows-x86_64/"))
        << e.path;
  }
  // 4u << 20 is 4,194,304 bytes. Build 1 stores 12 × 256 KiB of textures (3 MiB), 512 KiB of audio
  // and 1,288 KiB under cef/, about 4.8 MiB in all.
  EXPECT_GT(assets + platform, 4u << 20);
  EXPECT_GT(platform, 0u);
  for (std::size_t i = 1; i < manifests.size(); ++i) {
    SCOPED_TRACE(i);
    // This compares build i with build i + 1. For i = 1, build 2 redraws tex-00 because (2 − 2) %
    // 12 = 0, and it adds level-2.json.
    const auto diff = kespack::manifest::diff_manifests(&manifests[i - 1], manifests[i]);
    std::vector<std::string> fetched;
    for (const auto& e : diff.fetch) fetched.push_back(e.path);
    // The readme, one redrawn texture and one new level.
    EXPECT_EQ(fetched.size(), 3u);
    EXPECT_THAT(fetched, testing::Contains("assets/readme.txt"));
    EXPECT_THAT(fetched,
                testing::Contains("assets/levels/level-" + std::to_string(i + 1) + ".json"));
    EXPECT_TRUE(diff.removed.empty());
    // The fetch is a short readme, one 256 KiB texture and a small level file. Everything else,
    // roughly 4.5 MiB, is reused.
    EXPECT_GT(diff.reuse_bytes(), 10 * diff.fetch_bytes());
  }
}

TEST(DemoAssets, RefusesAFolderThatIsNotEmpty) {
  kest_test::ScratchDir dir{"kest-demo-assets"};
  ASSERT_TRUE(kest_platform::write_file(dir / "keep.txt", {}));
  const Outcome r = run(DEMO_ASSETS_PATH, {"--output", dir.path().string(), "--build", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  // There is no "assets" folder, so the refusal came before any file was written.
  EXPECT_FALSE(fs::exists(dir / "assets"));
}

}  // namespace
