/*
 * Tests the logs-folder functions: stamping UTC times, opening the size-capped launcher log,
 * creating game logs named by a clock, and listing, reading, clearing and pruning the `.log` files
 * of one folder. Each test makes its files in a fresh `ScratchDir`, sets their last-write times by
 * hand where order matters, and then calls the function under test. Clocks are passed in as
 * `logs::Clock` lambdas so that file names and banners are fixed. Later tests plant links, pipes
 * or a non-folder where a log or the logs folder should be. They check that every function refuses
 * such paths with an `Io` error and leaves the other side untouched.
 */
#include "kest_launcher_core/logs_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <vector>

#include "kest_launcher_core/logger.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "support/file_times.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"
#include "support/viewer.hpp"

namespace logs = kest_launcher_core::logs;
using kest_launcher_core::CoreError;
using kest_test::ScratchDir;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// Builds a system-clock time from whole Unix seconds, so test clocks and expected stamps line up
// to the second.
system_clock::time_point at(std::int64_t unix_secs) {
  return system_clock::time_point(seconds(unix_secs));
}

// The `ASSERT_TRUE` returns only from this helper on failure. The calling test still goes on, but
// gtest records the fatal failure.
void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(kest_platform::write_file(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// Returns a fixed marker instead of failing, so a missing or unreadable file shows up as a plain
// mismatch in an `EXPECT_EQ`.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return "<unreadable>";
  return std::string(bytes->begin(), bytes->end());
}

// Sets a file's (or folder's) last-write time to a whole Unix second, links not followed.
void set_mtime(const std::filesystem::path& path, std::int64_t unix_secs) {
  // The path is streamed into the failure message so a bad timestamp names its file.
  ASSERT_TRUE(kest_test::set_modified(path, unix_secs)) << path;
}

// Keeps the order `list_logs` returned, so tests can compare the sort order as a vector of names.
std::vector<std::string> names(const std::vector<logs::LogFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

}  // namespace

// Covers the clamp before 1970, the leap-year rules (every fourth year, skipped in 2100, kept in
// 2000) and years wider than four digits.
TEST(UtcStamp, DatesThatMatter) {
  const struct {
    std::int64_t secs;
    const char* stamp;
  } cases[] = {
      {1773065107, "2026-03-09-140507"},
      {0, "1970-01-01-000000"},
      {-1, "1970-01-01-000000"},  // a clock before 1970 counts as 1970
      {-86400LL * 365 * 200, "1970-01-01-000000"},
      {68169600, "1972-02-29-000000"},   // the first leap day after 1970
      {951825600, "2000-02-29-120000"},  // a leap day of a 400-year century
      {1709251199, "2024-02-29-235959"},
      {4107542399, "2100-02-28-235959"},  // 2100 is no leap year
      {4107542400, "2100-03-01-000000"},
      {946684799, "1999-12-31-235959"},
      {253402300799, "9999-12-31-235959"},
      {253402300800, "10000-01-01-000000"},  // the year keeps all its digits
  };
  for (const auto& c : cases) {
    // Each case goes in as `sys_seconds`, so no sub-second part is involved here.
    EXPECT_EQ(logs::utc_stamp(std::chrono::sys_seconds(seconds(c.secs))), c.stamp) << c.secs;
  }
  // A fraction of a second before 1970 is still before 1970.
  EXPECT_EQ(logs::utc_stamp(system_clock::time_point(std::chrono::milliseconds(-500))),
            "1970-01-01-000000");
  // The fraction is truncated, not rounded: 1999 ms stamps as second 1, not second 2.
  EXPECT_EQ(logs::utc_stamp(system_clock::time_point(std::chrono::milliseconds(1999))),
            "1970-01-01-000001");
}

// `logs_dir` only builds the path; the install folder must still not exist afterwards.
TEST(LogsDir, JoinsLogsAndTouchesNothing) {
  ScratchDir dir;
  EXPECT_EQ(logs::logs_dir(dir / "install"), dir / "install" / "logs");
  EXPECT_FALSE(std::filesystem::exists(dir / "install"));
}

// 2097152 bytes (2 MiB) or less is kept and appended to. One byte more, and the log is emptied
// before the two-byte write, so the expected size is 0 + 2.
TEST(LauncherLog, TwoMebibyteRule) {
  const struct {
    std::uint64_t size;
    bool kept;
  } cases[] = {{0, true}, {2097152, true}, {2097153, false}, {3000000, false}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const auto logs_dir = dir / "a" / "logs";
    std::filesystem::create_directories(logs_dir);
    const auto path = logs_dir / "launcher.log";
    {
      // The inner block closes the file before `open_launcher_log` opens it again.
      auto f = kest_platform::File::create(path);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->set_length(c.size));
    }
    auto log = logs::open_launcher_log(logs_dir);
    ASSERT_TRUE(log) << log.error().display();
    ASSERT_TRUE(log->write_all(std::vector<std::uint8_t>{'x', '\n'}));
    EXPECT_EQ(std::filesystem::file_size(path), (c.kept ? c.size : 0) + 2) << c.size;
  }
}

// Missing parent folders are created. When a regular file sits where a folder is needed, the
// result is an `Io` error.
TEST(LauncherLog, CreatesTheFolderAndFailsAsIo) {
  ScratchDir dir;
  auto log = logs::open_launcher_log(dir / "x" / "logs");
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::filesystem::exists(dir / "x" / "logs" / "launcher.log"));

  write_text(dir / "file", "not a folder");
  auto refused = logs::open_launcher_log(dir / "file" / "logs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
}

// The name takes the clock's first reading and the banner takes the second, so the banner stamp is
// one second later than the name's.
TEST(GameLog, NameBannerAndSecondClockReading) {
  ScratchDir dir;
  const auto logs_dir = dir / "logs";
  std::int64_t now = 1773065107;
  const logs::Clock ticking = [&now] { return at(now++); };  // each reading a second later

  auto first = logs::create_game_log(logs_dir, std::string("b-42"), ticking);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->name, "game-2026-03-09-140507.log");
  EXPECT_EQ(
      read_text(logs_dir / first->name),
      "=== Orvo \xC2\xB7 build b-42 \xC2\xB7 windows-x86_64 \xC2\xB7 2026-03-09-140508 ===\n");

  // Another launch within the same second appends to the same file, banner and all; with no
  // build the banner says "unknown".
  std::int64_t fixed = 1773065107;
  const logs::Clock stopped = [&fixed] { return at(fixed); };
  auto second = logs::create_game_log(logs_dir, std::nullopt, stopped);
  ASSERT_TRUE(second);
  // Both calls read the same second for the name, so the second call appends to the existing file
  // instead of making a new one.
  EXPECT_EQ(second->name, first->name);
  EXPECT_EQ(
      read_text(logs_dir / first->name),
      "=== Orvo \xC2\xB7 build b-42 \xC2\xB7 windows-x86_64 \xC2\xB7 2026-03-09-140508 ===\n"
      "=== Orvo \xC2\xB7 build unknown \xC2\xB7 windows-x86_64 \xC2\xB7 2026-03-09-140507 ===\n");

  // The returned file appends after the banner.
  ASSERT_TRUE(second->file.write_all(std::vector<std::uint8_t>{'o', 'k', '\n'}));
  // `ends_with` checks that the write lands straight after the second banner's line feed.
  EXPECT_TRUE(read_text(logs_dir / first->name).ends_with("===\nok\n"));
}

// Without a clock argument the system clock is used. Its stamp must fall between readings taken
// just before and just after the call.
TEST(GameLog, SystemClockNamesTheFile) {
  ScratchDir dir;
  const auto before = logs::utc_stamp(system_clock::now());
  auto log = logs::create_game_log(dir / "logs", std::string("7"));
  const auto after = logs::utc_stamp(system_clock::now());
  ASSERT_TRUE(log);
  // Skips the 5 characters of "game-" and takes the 17-character stamp (4+1+2+1+2+1+6). Plain
  // string comparison orders these stamps because every field is zero-padded to a fixed width.
  const std::string stamp = log->name.substr(5, 17);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(log->name.ends_with(".log"));
}

// Listing a folder that does not exist returns empty and does not create it.
TEST(ListLogs, MissingFolderIsEmptyAndNotCreated) {
  ScratchDir dir;
  EXPECT_TRUE(logs::list_logs(dir / "logs").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

// Only names ending in lower-case ".log" are listed. "x.LOG", "notes.txt" and "old.log.bak" drop
// out, while ".log" and the folder "old.log" stay.
TEST(ListLogs, FiltersByNameAndOrdersNewestFirstThenByName) {
  ScratchDir dir;
  const auto d = dir.path();
  const struct {
    const char* name;
    std::int64_t mtime;
  } files[] = {
      {"game-b.log", 2000},   {"game-a.log", 2000},  {"game", 2000},
      {"launcher.log", 3000}, {".log", 1000},        {"x.LOG", 4000},
      {"notes.txt", 4000},    {"old.log.bak", 4000}, {"ancient.log", -50},
  };
  for (const auto& f : files) write_text(d / f.name, "12345");
  write_text(d / "game.log", "");
  std::filesystem::create_directory(d / "old.log");  // a folder is listed like a file
  for (const auto& f : files) set_mtime(d / f.name, f.mtime);
  set_mtime(d / "game.log", 2000);
  set_mtime(d / "old.log", 2500);

  const auto listed = logs::list_logs(d);
  // Newest first: 3000, then 2500, then the three 2000s by name. "game-" sorts before "game."
  // because '-' is below '.'. Then comes 1000, and last the time before 1970.
  EXPECT_EQ(names(listed),
            (std::vector<std::string>{"launcher.log", "old.log", "game-a.log", "game-b.log",
                                      "game.log", ".log", "ancient.log"}));
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed[2].len, 5u);
  EXPECT_EQ(listed[4].len, 0u);
  EXPECT_EQ(listed[2].modified_unix, 2000u);
  // A last-write time before 1970 (-50 here) is reported as 0 because the field is unsigned.
  EXPECT_EQ(listed[6].modified_unix, 0u);  // before 1970

  EXPECT_EQ(logs::to_json(listed[2]), R"({"name":"game-a.log","len":5,"modified_unix":2000})");
  const std::vector<logs::LogFile> two(listed.begin() + 2, listed.begin() + 4);
  EXPECT_EQ(logs::to_json(two), R"([{"name":"game-a.log","len":5,"modified_unix":2000},)"
                                R"({"name":"game-b.log","len":5,"modified_unix":2000}])");
  // An empty span serializes as an empty JSON array.
  EXPECT_EQ(logs::to_json(std::span<const logs::LogFile>()), "[]");
  // Names are JSON strings: quote, backslash and control characters escaped, the rest as is.
  EXPECT_EQ(logs::to_json(logs::LogFile{"a\"b\\c\td\u00e9.log", 0, 18446744073709551615u}),
            "{\"name\":\"a\\\"b\\\\c\\td\u00e9.log\",\"len\":0,"
            "\"modified_unix\":18446744073709551615}");
}

// A byte that is not valid UTF-8 in a file name is listed with a replacement character, so listed
// names are always valid UTF-8.
TEST(ListLogs, UnconvertibleNamesUseReplacementCharacters) {
  ScratchDir dir;
  if constexpr (kest_test::ON_WINDOWS) {
    // There a name that does not convert holds a lone UTF-16 surrogate, which wine cannot store;
    // the conversion itself is tested with the platform layer.
    GTEST_SKIP() << "no file name with a lone surrogate under wine";
  }
  write_text(dir / "bad\xFF.log", "");
  const auto listed = logs::list_logs(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "bad\xEF\xBF\xBD.log");
}

// Every refusal has kind `Install` and a text that repeats the name as given, including the
// embedded NUL case built with an explicit length of 3.
TEST(ResolveLogName, RefusesAnythingButOnePlainName) {
  ScratchDir dir;
  for (const std::string_view name :
       {std::string_view(""), std::string_view("a/b"), std::string_view("a\\b"),
        std::string_view(".."), std::string_view("a..log"), std::string_view("."),
        std::string_view("C:"), std::string_view("C:game.log"), std::string_view("/etc/passwd"),
        std::string_view("a\0b", 3)}) {
    auto r = logs::resolve_log_name(dir.path(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Install);
    EXPECT_EQ(r.error().text(), "not a log name: " + std::string(name));
  }
  auto ok = logs::resolve_log_name(dir.path(), "game-2026-03-09-140507.log");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir / "game-2026-03-09-140507.log");
  // Any extension is accepted, and a colon that is not in a drive-letter position passes.
  EXPECT_TRUE(logs::resolve_log_name(dir.path(), "notes.txt"));
  EXPECT_TRUE(logs::resolve_log_name(dir.path(), "ab:c.log"));
}

// The window is the last `max` bytes. When a line feed falls in the window, everything up to and
// including the first one is dropped and a notice counting the bytes before the window is put
// first. For 20 'a' + "bcd\nlast\n" with max 9, the window starts at byte 20, "bcd\n" is dropped
// and the notice says 20.
TEST(ReadLog, TailWindows) {
  const std::string notice20 = "[\xE2\x80\xA6 20 earlier bytes not shown \xE2\x80\xA6]\n";
  const struct {
    const char* what;
    std::string content;
    std::uint64_t max;
    std::string expected;
  } cases[] = {
      {"max 0", "abc\ndef\n", 0, ""},
      {"exactly max bytes", "abc\ndef\n", 8, "abc\ndef\n"},
      {"smaller than max", "abc\n", 100, "abc\n"},
      {"empty file", "", 10, ""},
      {"one longer, no line feed in the window", "0123456789", 9, "123456789"},
      {"partial first line dropped", std::string(20, 'a') + "bcd\nlast\n", 9, notice20 + "last\n"},
      {"window starts at a line start: that line is dropped too",
       std::string(19, 'a') + "\nline1\nline2\n", 12,
       "[\xE2\x80\xA6 20 earlier bytes not shown \xE2\x80\xA6]\nline2\n"},
      {"only line feed is the last byte", std::string(20, 'a') + "abcd\n", 5, notice20},
      // "é" is C3 A9; a window starting at A9 shows U+FFFD only when no line feed drops it.
      {"split character, no line feed", "xx\xC3\xA9yz", 3, "\xEF\xBF\xBDyz"},
      {"split character, line feed", std::string(19, 'a') + "\xC3\xA9z\nend", 6, notice20 + "end"},
      {"invalid bytes replaced", "a\xFF\xC3(b\xE2\x82\n", 100,
       "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\n"},
      {"over-long and surrogate forms", "\xC0\xAF\xED\xA0\x80!", 100,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"valid multi-byte kept", "\xF0\x9F\x98\x80 \xE2\x80\xA6", 100,
       "\xF0\x9F\x98\x80 \xE2\x80\xA6"},
  };
  // Each case gets its own folder so the files cannot affect each other.
  for (const auto& c : cases) {
    ScratchDir dir;
    write_text(dir / "t.log", c.content);
    auto text = logs::read_log(dir.path(), "t.log", c.max);
    ASSERT_TRUE(text) << c.what << ": " << text.error().display();
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

// A missing file and a folder are both `Io` errors. A refused name is an `install` error, and
// `display()` puts the kind before the text.
TEST(ReadLog, Failures) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "old.log");
  write_text(dir / "notes.txt", "readable\n");
  for (const char* name : {"missing.log", "old.log"}) {
    auto r = logs::read_log(dir.path(), name, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << name;
  }
  auto refused = logs::read_log(dir.path(), "../x.log", 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "install: not a log name: ../x.log");
  // Reading is not limited to ".log" names; any plain name in the folder is read.
  EXPECT_EQ(logs::read_log(dir.path(), "notes.txt", 100).value_or(""), "readable\n");
}

// The launcher log stays open for appending while `read_log` opens it again, and the written bytes
// must already be visible.
TEST(ReadLog, ReadsWhileTheFileIsOpenForAppending) {
  ScratchDir dir;
  auto log = logs::open_launcher_log(dir.path());
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_all(std::vector<std::uint8_t>{'h', 'i', '\n'}));
  EXPECT_EQ(logs::read_log(dir.path(), "launcher.log", 1024).value_or("?"), "hi\n");
}

// Deletes the ".log" files except "launcher.log" and keeps folders and other names. A log still
// open for reading is deleted too.
TEST(ClearLogs, KeepsLauncherLogFoldersAndOtherNames) {
  ScratchDir dir;
  const auto d = dir.path();
  for (const char* n : {"launcher.log", "game-1.log", "notes.log", "notes.txt", "Launcher.log"}) {
    write_text(d / n, "x");
  }
  std::filesystem::create_directory(d / "old.log");
  auto open = kest_platform::File::open_read(d / "game-1.log");  // a log still held open
  ASSERT_TRUE(open);
  logs::clear_logs(d);
  // Windows keeps the name of a deleted file that is still open until its last handle closes
  // (newer NTFS releases do not); its names are case-insensitive, so "Launcher.log" was
  // "launcher.log" itself.
  if constexpr (kest_test::ON_WINDOWS) open->close();
  // Two entries are left in the listing: "launcher.log" and the folder "old.log".
  EXPECT_EQ(names(logs::list_logs(d)).size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(d / "launcher.log"));
  EXPECT_TRUE(std::filesystem::is_directory(d / "old.log"));
  EXPECT_TRUE(std::filesystem::exists(d / "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(d / "game-1.log"));
  EXPECT_FALSE(std::filesystem::exists(d / "notes.log"));
  if constexpr (!kest_test::ON_WINDOWS) {
    EXPECT_FALSE(std::filesystem::exists(d / "Launcher.log"));  // the match is case-sensitive
  }
  logs::clear_logs(dir / "missing");  // never fails
}

// With 25 logs and keep 20, the newest twenty (mtime 1005–1024, "game-05" to "game-24") remain. A
// keep of 0 deletes every game log.
TEST(PruneGameLogs, KeepsTheNewest) {
  const struct {
    int logs;
    std::size_t keep;
    int expected_left;
  } cases[] = {{25, 20, 20}, {20, 20, 20}, {3, 20, 3}, {5, 0, 0}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const auto d = dir.path();
    write_text(d / "launcher.log", "");
    set_mtime(d / "launcher.log", 1);  // the oldest, yet never pruned
    for (int i = 0; i < c.logs; ++i) {
      const auto name = d / fmt::format("game-{:02}.log", i);
      write_text(name, "");
      set_mtime(name, 1000 + i);
    }
    logs::prune_game_logs(d, c.keep);
    const auto left = names(logs::list_logs(d));
    ASSERT_EQ(left.size(), static_cast<std::size_t>(c.expected_left) + 1) << c.logs;
    // "launcher.log" has the oldest time, so it ends the newest-first listing and shows that it
    // survived.
    EXPECT_EQ(left.back(), "launcher.log");
    if (c.expected_left > 0) {
      // The front is the newest log, and the last kept one is `keep` positions down from it.
      EXPECT_EQ(left.front(), fmt::format("game-{:02}.log", c.logs - 1));
      EXPECT_EQ(left[static_cast<std::size_t>(c.expected_left) - 1],
                fmt::format("game-{:02}.log", c.logs - c.expected_left));
    }
  }
}

// Every ".log" file except the launcher log counts toward `keep`, and equal times are ranked by
// name. With keep 1, "game-a.log" stays and "game-b.log" and the older "notes.log" go.
TEST(PruneGameLogs, TiesKeepTheNameThatSortsFirstAndOtherLogsCount) {
  ScratchDir dir;
  const auto d = dir.path();
  for (const char* n : {"game-b.log", "game-a.log", "notes.log", "notes.txt"}) {
    write_text(d / n, "");
    set_mtime(d / n, 500);
  }
  set_mtime(d / "notes.log", 100);
  std::filesystem::create_directory(d / "old.log");
  set_mtime(d / "old.log", 50);
  logs::prune_game_logs(d, 1);
  EXPECT_TRUE(std::filesystem::exists(d / "game-a.log"));
  EXPECT_FALSE(std::filesystem::exists(d / "game-b.log"));
  EXPECT_FALSE(std::filesystem::exists(d / "notes.log"));
  EXPECT_TRUE(std::filesystem::exists(d / "notes.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(d / "old.log"));
}

TEST(OpenLogsDir, StartsTheViewerWithTheFolder) {
  ScratchDir dir;
  // Relative folders are taken from the current folder, which is the scratch folder here.
  const struct CurrentFolder {
    // The current folder is saved first and restored by the destructor, so a failing case does not
    // leave the process in the scratch folder.
    std::filesystem::path saved = std::filesystem::current_path();
    explicit CurrentFolder(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~CurrentFolder() { std::filesystem::current_path(saved); }
  } in_scratch(dir.path());

  struct Case {
    const char* what;
    std::filesystem::path logs_dir;
    std::filesystem::path shown;
  };
  std::vector<Case> cases = {
      {"an absolute folder", dir / "install dir" / "logs", dir / "install dir" / "logs"},
      {"a relative folder", std::filesystem::path("relative") / "logs", dir / "relative" / "logs"},
  };
  // The viewer receives the folder as an absolute path, even for a relative `logs_dir`.
  if constexpr (!kest_test::ON_WINDOWS) {
    // The viewer would open a web address in a browser: it is given the folder's own path.
    // (Windows refuses a colon in a folder's name, so there such a folder cannot be made.)
    cases.push_back({"a folder named like a web address", "https://127.0.0.1:9/x/logs",
                     dir / "https://127.0.0.1:9/x/logs"});
  }
  // Each case gets a fresh viewer, so `argument()` reflects only this call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kest_test::ViewerStandIn viewer;
    ASSERT_TRUE(logs::open_logs_dir(c.logs_dir));
    EXPECT_TRUE(std::filesystem::is_directory(c.shown));  // created first
    EXPECT_EQ(viewer.argument(), kest_platform::utf8_of(c.shown));
  }
}

// PATH points at a folder with no programs, so the viewer cannot be found and the OS error text is
// passed through as an `Install` error.
TEST(OpenLogsDir, ViewerThatCannotStart) {
  if constexpr (kest_test::ON_WINDOWS) {
    GTEST_SKIP() << "the viewer is the system's explorer, found before PATH: no stand-in";
  }
  ScratchDir dir;
  kest_test::ScopedEnv path("PATH", (dir / "empty").string());
  auto r = logs::open_logs_dir(dir / "logs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Install);
  EXPECT_EQ(r.error().text(), "xdg-open: No such file or directory (os error 2)");
  // The logs folder is created before the viewer is started, so it exists even though starting
  // failed.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
}

namespace {

// Planted in the logs folder where a log is opened: a link to a file outside it, a link to an
// endless device, a pipe nobody writes to.
enum class Planted { LinkToOutsideFile, LinkToDevZero, Fifo };

// The `ASSERT_TRUE` in the `Fifo` branch returns only from this helper; gtest still marks the test
// failed.
void plant(Planted kind, const std::filesystem::path& at, const std::filesystem::path& outside) {
  switch (kind) {
    case Planted::LinkToOutsideFile:
      std::filesystem::create_symlink(outside, at);
      break;
    case Planted::LinkToDevZero:
      std::filesystem::create_symlink("/dev/zero", at);
      break;
    case Planted::Fifo:
      ASSERT_TRUE(kest_test::make_fifo(at));
      break;
  }
}

}  // namespace

// All three names are planted, so reading, launcher-log opening and game-log creation each meet a
// non-regular file. None of them may read from or write through it.
TEST(Logs, OnlyRegularFilesAreReadOrWritten) {
  if constexpr (kest_test::ON_WINDOWS) {
    GTEST_SKIP() << "Windows has no named pipes in its file system, and wine shows a link to a "
                    "file as the file itself (and opens its target even when asked for the link)";
  }
  const struct {
    const char* what;
    Planted kind;
  } cases[] = {{"link to an outside file", Planted::LinkToOutsideFile},
               {"link to /dev/zero", Planted::LinkToDevZero},
               {"fifo", Planted::Fifo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto logs_dir = dir / "logs";
    std::filesystem::create_directories(logs_dir);
    const auto outside = dir / "outside.txt";
    write_text(outside, "secret\n");
    // The fixed clock makes `create_game_log` choose the planted game log's name instead of a
    // fresh one.
    const logs::Clock fixed_clock = [] { return at(1773065107); };  // 2026-03-09 14:05:07 UTC
    for (const char* name : {"x.log", "launcher.log", "game-2026-03-09-140507.log"}) {
      plant(c.kind, logs_dir / name, outside);
    }

    auto read = logs::read_log(logs_dir, "x.log", 100);
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().kind(), CoreError::Kind::Io);
    EXPECT_TRUE(read.error().display().starts_with("io: ")) << read.error().display();

    auto launcher = logs::open_launcher_log(logs_dir);
    EXPECT_FALSE(launcher);
    auto game = logs::create_game_log(logs_dir, std::string("7"), fixed_clock);
    EXPECT_FALSE(game);
    // The file behind the link must keep its content: nothing was truncated or appended through
    // it.
    EXPECT_EQ(read_text(outside), "secret\n");
  }
}

// Every function is run on a "logs" that is either a link to another folder or a file, and the
// other folder must come out unchanged.
TEST(Logs, ALogsFolderThatIsNoFolderIsNeitherReadNorWrittenThrough) {
  const struct {
    const char* what;
    bool link;  // "logs" is a link to the other folder; otherwise a file
  } cases[] = {{"a link to another folder", true}, {"a file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // Another folder with logs of its own, a launcher log over the limit among them.
    const auto other = dir / "other";
    std::filesystem::create_directories(other);
    write_text(other / "game-2026-01-01-000000.log", "theirs\n");
    // A launcher log over the limit would be emptied if `open_launcher_log` went through the link,
    // which the size check below would catch.
    write_text(other / "launcher.log", std::string(logs::LAUNCHER_LOG_LIMIT + 1, 'x'));
    const auto logs_dir = dir / "install" / "logs";
    std::filesystem::create_directories(logs_dir.parent_path());
    if (c.link) {
      ASSERT_TRUE(kest_test::make_folder_link(other, logs_dir));
    } else {
      write_text(logs_dir, "not a folder");
    }
    // An empty PATH keeps any viewer from starting, even if `open_logs_dir` got past the folder
    // check.
    kest_test::ScopedEnv path("PATH", (dir / "empty").string());

    // An accepted error must have kind `Io` and a display that starts with "io: ".
    const auto is_io = [](const auto& result) {
      return !result && result.error().kind() == CoreError::Kind::Io &&
             result.error().display().starts_with("io: ");
    };
    auto read = logs::read_log(logs_dir, "game-2026-01-01-000000.log", 100);
    ASSERT_TRUE(is_io(read));
    EXPECT_EQ(read.error().display(),
              c.link ? "io: " + logs_dir.string() +
                           ": is a link, and logs are kept only in a folder of the install"
                     : "io: " + std::string(kest_test::NOT_A_DIRECTORY));
    EXPECT_TRUE(is_io(logs::open_launcher_log(logs_dir)));
    EXPECT_TRUE(is_io(logs::create_game_log(logs_dir, std::string("7"))));
    EXPECT_TRUE(is_io(logs::open_logs_dir(logs_dir)));
    EXPECT_TRUE(logs::list_logs(logs_dir).empty());
    logs::clear_logs(logs_dir);
    logs::prune_game_logs(logs_dir, 0);

    EXPECT_EQ(read_text(other / "game-2026-01-01-000000.log"), "theirs\n");
    EXPECT_EQ(std::filesystem::file_size(other / "launcher.log"), logs::LAUNCHER_LOG_LIMIT + 1);
    // Exactly the two files remain in the other folder: nothing was added or deleted through
    // "logs".
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other),
                            std::filesystem::directory_iterator()),
              2);
  }
}

// A file logger at trace level is made the spdlog default before the core logger is fetched, and
// it is swapped back at the end.
TEST(Logs, EveryCoreRecordReachesTheFileWhenWritten) {
  ScratchDir dir;
  const auto path = dir / "launcher.log";
  const auto previous = spdlog::default_logger();
  auto file_logger = std::make_shared<spdlog::logger>(
      "", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string()));
  file_logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(file_logger);
  const auto core = kest_launcher_core::logger("kest_launcher_core::logs_folder_test");
  core->set_level(spdlog::level::trace);
  const struct {
    spdlog::level::level_enum level;
    const char* text;
  } cases[] = {{spdlog::level::debug, "a debug record"},
               {spdlog::level::info, "an info record"},
               {spdlog::level::warn, "a warning"},
               {spdlog::level::err, "an error"}};
  for (const auto& c : cases) {
    core->log(c.level, c.text);
    // The file is read straight after each record, so this checks that each record is flushed when
    // written, not merely that it arrives at some point.
    EXPECT_NE(read_text(path).find(c.text), std::string::npos) << c.text;
  }
  spdlog::set_default_logger(previous);
}
