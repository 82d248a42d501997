/*
 * Tests the install module's files and pack swap. load_state and save_state round-trip
 * install.json, and load_partial and save_partial do the same for partial.json and its matches
 * check. commit_pack moves game.kesp.partial over game.kesp and drops partial.json. replace_file
 * stages a finished download as the target name plus .new, then renames it. Each test works in its
 * own ScratchDir, and LogCapture shows which warnings each loader emits. Replaced packs are closed
 * on a background thread, so wait_for_retired_packs must run before their handles can be counted
 * as closed.
 */
#include "kest_launcher_core/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

namespace fs = std::filesystem;
using namespace kest_launcher_core;
using namespace kest_launcher_core::install;

namespace {

// Reads the whole file in binary mode, so line endings stay exactly as written; a file that cannot
// be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes text in binary mode over any existing file; the temporary stream is closed at the end of
// the statement, so the file is complete before the next line runs.
void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// How many of this process's open file handles refer to a file in the folder (also a deleted
// one, which the system lists under its last name).
int open_handles_in(const fs::path& dir) {
  int n = 0;
  if constexpr (kest_test::ON_WINDOWS) {
    // A deleted file stays listed there while a handle is open on it.
    for (const auto& e : fs::directory_iterator(dir)) {
      n += static_cast<int>(kest_test::handles_on(e.path()));
    }
    return n;
  }
  // On Linux each entry of /proc/self/fd is a symbolic link to the opened file. The trailing slash
  // keeps a sibling folder whose name merely begins with dir's name from counting.
  const std::string prefix = dir.string() + "/";
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    // Links that vanish or cannot be read between listing and reading are skipped through the
    // error code instead of throwing.
    if (!ec && target.string().starts_with(prefix)) ++n;
  }
  return n;
}

// A minimal manifest with one entry and no binaries, which is why the saved text ends in an empty
// binaries object; the 64-character fields are one repeated letter and only need to survive a save
// and load unchanged.
kespack::manifest::Manifest small_manifest() {
  kespack::manifest::Manifest m;
  m.manifest_version = 1;
  m.build = "b2";
  m.created_unix = 1700000000;
  m.formats = {1, 2, 3};
  m.pack = {"packs/b2.kesp", 200, std::string(64, 'a')};
  m.entries.push_back({"assets/a", 64, 10, 10, 0, std::string(64, 'b')});
  return m;
}

// A missing install.json is the ordinary fresh-install case, so it yields nullopt without any log
// record, unlike the unreadable files of the next test.
TEST(InstallState, MissingFileIsNoneWithoutALogRecord) {
  kest_test::ScratchDir dir;
  kest_test::LogCapture logs;
  EXPECT_EQ(load_state(dir.path()), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
}

TEST(InstallState, InvalidFilesAreNoneAndWarnWithTheReaderMessage) {
  struct Case {
    std::string content;
    std::string in_warning;
  };
  // Each case pairs a malformed file with a piece of the reader's message that must appear inside
  // the one warning; in the last case the missing manifest field is reported although junk follows
  // the object.
  const std::vector<Case> cases = {
      {"{}", "missing field `build`"},
      {R"({"build":"b","build":"c"})", "duplicate field `build`"},
      {"[\"b\", null]", "invalid length 2, expected struct InstallState with 3 elements"},
      {"7", "expected struct InstallState"},
      {"{\"build\":\"b\"} x", "missing field `manifest`"},  // optional previous_build
  };
  // A fresh folder and log capture per case keep one case's warnings from being counted in
  // another.
  for (const auto& c : cases) {
    kest_test::ScratchDir dir;
    put(dir / "install.json", c.content);
    kest_test::LogCapture logs;
    EXPECT_EQ(load_state(dir.path()), std::nullopt) << c.content;
    const auto warnings = logs.messages(spdlog::level::warn, "kest_launcher_core::install");
    // Exactly one warning per unreadable file, logged under the install module's logger name.
    ASSERT_EQ(warnings.size(), 1u) << c.content;
    EXPECT_TRUE(warnings[0].starts_with("install.json is unreadable (")) << warnings[0];
    EXPECT_NE(warnings[0].find(c.in_warning), std::string::npos) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("); treating as fresh install")) << warnings[0];
    // The reader's position in the text must be carried into the warning.
    EXPECT_NE(warnings[0].find(" at line "), std::string::npos) << warnings[0];
  }
}

// Bytes that are not valid UTF-8 give nullopt with no record at all, unlike the malformed JSON
// above, which warns.
TEST(InstallState, NotUtf8IsNoneSilently) {
  kest_test::ScratchDir dir;
  put(dir / "install.json", "{\"build\":\"\xFF\"}");
  kest_test::LogCapture logs;
  EXPECT_EQ(load_state(dir.path()), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
}

TEST(InstallState, SaveWritesIndentedJsonThroughATemporaryFileAndReadsBack) {
  kest_test::ScratchDir dir;
  // Neither folder level exists yet, so save_state must create the parents.
  const fs::path folder = dir / "deep" / "install";
  InstallState state{"b2", std::nullopt, small_manifest()};
  ASSERT_TRUE(save_state(folder, state));
  // The temporary file is renamed into place, so none may remain after a successful save.
  EXPECT_FALSE(fs::exists(folder / "install.json.tmp"));
  const std::string text = slurp(folder / "install.json");
  // Two-space indentation, members in declaration order, and previous_build written as null rather
  // than left out.
  EXPECT_TRUE(
      text.starts_with("{\n  \"build\": \"b2\",\n  \"previous_build\": null,\n"
                       "  \"manifest\": {\n    \"manifest_version\": 1,\n"))
      << text;
  EXPECT_NE(text.find("\n    \"binaries\": {}\n  }\n}"), std::string::npos) << text;
  // No line break follows the closing brace.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(load_state(folder), state);

  // A second save over the existing file must replace it with the now-set previous_build.
  state.previous_build = "b1";
  ASSERT_TRUE(save_state(folder, state));
  EXPECT_EQ(load_state(folder), state);
}

TEST(InstallState, AbsentPreviousBuildReadsAsNone) {
  kest_test::ScratchDir dir;
  InstallState state{"b2", "b1", small_manifest()};
  ASSERT_TRUE(save_state(dir.path(), state));
  // Drop the "previous_build" member from the saved text.
  std::string text = slurp(dir / "install.json");
  // The exact indented line, trailing comma included, is cut so the remaining text is still valid
  // JSON.
  const auto at = text.find("  \"previous_build\": \"b1\",\n");
  ASSERT_NE(at, std::string::npos);
  text.erase(at, std::string_view("  \"previous_build\": \"b1\",\n").size());
  put(dir / "install.json", text);
  auto loaded = load_state(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->previous_build, std::nullopt);
  EXPECT_EQ(loaded->manifest, state.manifest);
}

TEST(PartialStateFile, CompactFormRoundTripsAndMatches) {
  kest_test::ScratchDir dir;
  // Build, done_ranges, then a plan of max_gap, max_range and ranges; the expected text is the
  // compact form with keys in that order.
  PartialState p{"b2", {3, 0, 7}, {131072, 8388608, 10}};
  ASSERT_TRUE(save_partial(dir.path(), p));
  EXPECT_EQ(
      slurp(dir / "partial.json"),
      R"({"build":"b2","done_ranges":[3,0,7],"plan":{"max_gap":131072,"max_range":8388608,"ranges":10}})");
  auto loaded = load_partial(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, p);
  // matches compares the build and every plan field but not done_ranges; each false case changes
  // exactly one of them by one step.
  EXPECT_TRUE(loaded->matches("b2", {131072, 8388608, 10}));
  EXPECT_FALSE(loaded->matches("b3", {131072, 8388608, 10}));
  EXPECT_FALSE(loaded->matches("b2", {131072, 8388608, 11}));
  EXPECT_FALSE(loaded->matches("b2", {131071, 8388608, 10}));
}

TEST(PartialStateFile, CutShortOrMissingIsNoneSilently) {
  kest_test::ScratchDir dir;
  kest_test::LogCapture logs;
  EXPECT_EQ(load_partial(dir.path()), std::nullopt);
  // A file cut off mid-array gives nullopt just like a missing one, and neither logs, unlike
  // install.json.
  put(dir / "partial.json", R"({"build":"b2","done_ranges":[3,0)");
  EXPECT_EQ(load_partial(dir.path()), std::nullopt);
  // The third array fills max_gap, max_range and ranges in order, so ranges becomes 3.
  put(dir / "partial.json", R"(["b2",[1],[1,2,3]])");  // array forms are accepted
  auto arr = load_partial(dir.path());
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->plan.ranges, 3u);
  EXPECT_TRUE(logs.records().empty());
}

TEST(CommitPack, RenamesAndRemovesThePartialRecord) {
  struct Case {
    bool partial_json;
  };
  // Once with a partial.json present and once without: commit_pack must succeed both ways and
  // leave none behind.
  for (const Case c : {Case{true}, Case{false}}) {
    kest_test::ScratchDir dir;
    put(dir / "game.kesp", "old");
    put(dir / "game.kesp.partial", "new");
    if (c.partial_json) put(dir / "partial.json", "{}");
    ASSERT_TRUE(commit_pack(dir.path()));
    EXPECT_EQ(slurp(dir / "game.kesp"), "new");
    EXPECT_FALSE(fs::exists(dir / "game.kesp.partial"));
    EXPECT_FALSE(fs::exists(dir / "partial.json"));
  }
}

TEST(CommitPack, ReplacedPacksAreClosedAndNoHandleStays) {
  // Each commit keeps a handle on the pack it replaces and closes it later on a thread; none may
  // be left open, neither after several commits in a row nor after a failed one.
  kest_test::ScratchDir a, b, c, failed;
  for (const auto* dir : {&a, &b, &c}) {
    put(*dir / "game.kesp", "old");
    put(*dir / "game.kesp.partial", "new");
    ASSERT_TRUE(commit_pack(dir->path()));
    EXPECT_EQ(slurp(*dir / "game.kesp"), "new");
  }
  put(failed / "game.kesp", "old");
  // The failed folder has no game.kesp.partial, so the commit fails; its handles are counted at
  // once, without waiting, because a failed commit must retire no pack.
  ASSERT_FALSE(commit_pack(failed.path()));
  EXPECT_EQ(open_handles_in(failed.path()), 0);
  // Blocks until the background closes for a, b and c have finished; only then may their folders
  // show zero handles.
  wait_for_retired_packs();
  for (const auto* dir : {&a, &b, &c}) EXPECT_EQ(open_handles_in(dir->path()), 0);
}

TEST(CommitPack, MissingPartialPackFailsAndTouchesNothing) {
  kest_test::ScratchDir dir;
  put(dir / "game.kesp", "old");
  put(dir / "partial.json", "{}");
  auto r = commit_pack(dir.path());
  ASSERT_FALSE(r);
  // A missing source is an Io error, and nothing is changed: the old pack and partial.json both
  // stay.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(slurp(dir / "game.kesp"), "old");
  EXPECT_TRUE(fs::exists(dir / "partial.json"));
}

TEST(RemovePartial, RemovesBothAndIgnoresMissing) {
  kest_test::ScratchDir dir;
  put(dir / "game.kesp.partial", "x");
  remove_partial(dir.path());
  EXPECT_FALSE(fs::exists(dir / "game.kesp.partial"));
  // With neither file present the call must still neither fail nor throw.
  remove_partial(dir.path());  // nothing there: still fine
}

TEST(ReplaceFile, MovesTheFinishedFileThroughNewAndRenames) {
  kest_test::ScratchDir dir;
  put(dir / "game.exe", "old");
  put(dir / "bin.download", "new contents");
  // Arguments are the folder, the target's name and the finished file; the move goes through
  // game.exe.new, so neither that name nor the download remains afterwards.
  ASSERT_TRUE(replace_file(dir.path(), "game.exe", dir / "bin.download"));
  EXPECT_EQ(slurp(dir / "game.exe"), "new contents");
  EXPECT_FALSE(fs::exists(dir / "game.exe.new"));
  EXPECT_FALSE(fs::exists(dir / "bin.download"));
}

TEST(ReplaceFile, AFailedRenameIsAnInstallErrorAndKeepsTheNewFile) {
  // A non-empty folder in the executable's place cannot be renamed over.
  kest_test::ScratchDir dir;
  fs::create_directories(dir / "game.exe" / "inside");
  put(dir / "bin.download", "x");
  auto r = replace_file(dir.path(), "game.exe", dir / "bin.download");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Install);
  EXPECT_TRUE(r.error().display().starts_with("install: replacing game.exe: "))
      << r.error().display();
  // The message names the target and ends with the hint about a running game.
  EXPECT_TRUE(r.error().display().ends_with(" (is the game running?)")) << r.error().display();
  // On failure the staged game.exe.new keeps the downloaded contents, so the download is not lost.
  EXPECT_EQ(slurp(dir / "game.exe.new"), "x");
}

}  // namespace
