/*
 * Tests process spawning and threads with a set stack size by running a helper child program and
 * checking the lines it writes. run_child fills in the child program when none is given, sends
 * standard input to the null device, appends standard output and error to one log file, waits for
 * the child, and returns its exit code with the log's text. Each test sets only the option it
 * checks and searches that text for the child's report. The StackThread tests run a callback
 * instead of a child and record what it saw in an atomic.
 */
#include "kest_platform/process.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

using kest_platform::SpawnOptions;
using kest_platform::Stdio;
using kest_test::ScopedEnv;
using kest_test::ScratchDir;

namespace {

// The program run_child uses whenever a test leaves `program` empty.
const std::filesystem::path CHILD = ECHO_CHILD_PATH;

// A read failure gives a marker text rather than an empty string, so a failed assertion still
// prints something.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

struct RunResult {
  std::optional<std::int32_t> code;
  std::string output;  // standard output and error, both sent to one log file
};

// Options are taken by value so the stdio fields can be overwritten. Every failing step returns no
// code and a text naming the step, which the callers print after their assertion.
RunResult run_child(SpawnOptions options, const std::filesystem::path& log_path) {
  auto log = kest_platform::File::open(log_path, {.append = true, .create = true});
  if (!log) return {std::nullopt, "<no log: " + log.error().message() + ">"};
  // Only an empty program is replaced, so a test's relative "child.exe" is kept as given.
  if (options.program.empty()) options.program = CHILD;
  options.in = Stdio::null();
  options.out = Stdio::to(*log);
  options.err = Stdio::to(*log);
  auto child = kest_platform::spawn(options);
  if (!child) return {std::nullopt, "<spawn failed: " + child.error().message() + ">"};
  auto code = child->wait();
  if (!code) return {std::nullopt, "<wait failed: " + code.error().message() + ">"};
  // A second wait on the same child is expected to fail.
  EXPECT_FALSE(child->wait());  // a child is waited for once
  log->close();
  return {*code, read_text(log_path)};
}

// Reads char8_t text as plain char bytes, so UTF-8 literals compare directly with the log's bytes.
std::string u8(const char8_t* text) {
  return reinterpret_cast<const char*>(text);
}

}  // namespace

TEST(Spawn, EveryArgumentReachesTheChildWhole) {
  ScratchDir dir;
  // The cases are the ones that need care when quoting a Windows command line: empty arguments,
  // embedded quotes, runs of backslashes at the end or before a quote, a tab and non-ASCII text.
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "trailing space\\",
      "two trailing\\\\",
      "backslash\\\"quote",
      "a\\\\b",
      "tab\there",
      u8(u8"caf\u00e9 \u65e5\u672c \U0001F600"),
  };
  SpawnOptions options;
  options.args = args;
  const RunResult run = run_child(options, dir / "out.log");
  ASSERT_EQ(run.code, std::optional<std::int32_t>(0)) << run.output;
  std::string expected;
  // All lines are joined in order and searched as one block, so an argument that is split, merged
  // or reordered fails the search.
  for (const auto& a : args) expected += "arg=" + a + "\n";
  EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
  // Standard error reaches the same log; standard input is the null device.
  EXPECT_NE(run.output.find("to stderr\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("in=0\n"), std::string::npos) << run.output;
}

TEST(Spawn, ExtraVariablesOverrideInheritedOnesWhateverTheirCase) {
  ScratchDir dir;
  ScopedEnv inherited("KEST_PROC_A", "parent");
  ScopedEnv kept("KEST_PROC_B", u8(u8"gard\u00e9"));
  SpawnOptions options;
  // The lowercase key replaces the inherited uppercase one, and for the repeated KEST_PROC_C the
  // later value is expected to win.
  options.env = {{"kest_proc_a", "child"}, {"KEST_PROC_C", "first"}, {"KEST_PROC_C", "second"}};
  const RunResult run = run_child(options, dir / "out.log");
  EXPECT_NE(run.output.find(u8(u8"env=child|gard\u00e9|second\n")), std::string::npos)
      << run.output;
}

TEST(Spawn, WorkingFolderAndARelativeProgramFromTheParentsFolder) {
  ScratchDir dir;
  // A folder name with a space and non-ASCII letters, which must reach the child intact.
  const auto work = dir / u8"dossier \u00e9t\u00e9";
  std::filesystem::create_directories(work);
  std::filesystem::copy_file(CHILD, dir / "child.exe");
  const auto cwd = std::filesystem::current_path();
  // The parent moves into `dir`, which holds child.exe; `work` does not, so the child only starts
  // if the relative name is resolved against the parent's folder.
  std::filesystem::current_path(dir.path());
  SpawnOptions options;
  options.program = "child.exe";
  options.working_dir = work;
  const RunResult run = run_child(options, dir / "out.log");
  // Restored before the ASSERT, which would return early and leave the test process in `dir`.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(run.code, std::optional<std::int32_t>(0)) << run.output;
  EXPECT_NE(
      run.output.find("cwd=" + std::string(reinterpret_cast<const char*>(work.u8string().c_str())) +
                      "\n"),
      std::string::npos)
      << run.output;
}

TEST(Spawn, ExitCodesAreSigned32Bit) {
  ScratchDir dir;
  for (const std::int32_t code : {0, 3, -2, -1073741819}) {
    ScopedEnv exit_code("KEST_EXIT_CODE", std::to_string(code));
    // Each code gets its own log because the log is opened for appending; a shared one would still
    // hold earlier runs' output.
    const RunResult run = run_child({}, dir / ("out" + std::to_string(code) + ".log"));
    EXPECT_EQ(run.code, std::optional<std::int32_t>(code)) << run.output;
  }
}

TEST(Spawn, OnlyTheStandardStreamsAreInherited) {
  ScratchDir dir;
  // TRUE marks the handle as inheritable, so only the spawn's own handling can keep it out of the
  // child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inheritable =
      ::CreateFileW((dir / "other").c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(inheritable, INVALID_HANDLE_VALUE);
  SpawnOptions options;
  // The handle's numeric value is passed for the child to probe; "closed" means it is not open
  // there.
  options.args = {"probe=" + std::to_string(reinterpret_cast<std::uintptr_t>(inheritable))};
  const RunResult run = run_child(options, dir / "out.log");
  ::CloseHandle(inheritable);
  EXPECT_NE(run.output.find("probe=closed\n"), std::string::npos) << run.output;
}

TEST(Spawn, MissingProgramLeavesNoProcess) {
  ScratchDir dir;
  SpawnOptions options;
  options.program = dir / "no-such-program.exe";
  auto child = kest_platform::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), kest_platform::IoKind::NotFound);
  EXPECT_FALSE(kest_platform::start_detached_process("kest-no-such-program-here", {}));
}

TEST(StackThread, RunsWithTheRequestedStackSize) {
  // 1 << 20 is 1 MiB.
  const std::size_t requested = 1 << 20;
  std::atomic<std::size_t> seen{0};
  auto thread = kest_platform::StackThread::start(
      requested, [&seen] { seen = kest_test::current_thread_stack_size(); });
  ASSERT_TRUE(thread) << thread.error().message();
  thread->join();
  EXPECT_EQ(seen.load(), requested);
}

// The runtime takes the size as a 32-bit number: a larger one must not start a thread with a
// stack cut down to what is left of it.
TEST(StackThread, AStackTooLargeForTheRuntimeIsRefused) {
  std::atomic<bool> ran{false};
  auto thread =
      kest_platform::StackThread::start((std::size_t{1} << 32) + (1 << 20), [&ran] { ran = true; });
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().kind(), kest_platform::IoKind::InvalidInput);
  EXPECT_FALSE(ran.load());
}
