/*
 * Checks how child processes and threads are started on Linux: the environment a child sees, how a
 * relative program and working folder are resolved, the error when a program is missing, a
 * thread's stack size, and how a thread name is cut. Most process cases go through run_shell,
 * which points the child's standard output at a fresh file, waits for a zero exit, and then reads
 * that file back as text. The thread cases record what the new thread sees in a variable that is
 * read after join.
 */
#include "kest_platform/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "support/keyring_session.hpp"
#include "support/scratch_dir.hpp"

using kest_platform::SpawnOptions;
using kest_platform::Stdio;
using kest_test::ScratchDir;

namespace {

// Turns any read error into a marker text, so a failed read shows up as a mismatch in EXPECT_EQ
// instead of a crash.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// Runs /bin/sh -c script with the options' other fields, output into a file; gives the output.
std::string run_shell(const std::string& script, SpawnOptions options,
                      const std::filesystem::path& out_path) {
  auto out = kest_platform::File::create(out_path);
  if (!out) return "<no output file>";
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.out = Stdio::to(*out);
  auto child = kest_platform::spawn(options);
  if (!child) return "<spawn failed: " + child.error().message() + ">";
  auto code = child->wait();
  // The exit status must be present and equal to 0; any other outcome gives "<failed>".
  if (!code || *code != std::optional<std::int32_t>(0)) return "<failed>";
  // A second wait on the same child must return an error, not a status.
  EXPECT_FALSE(child->wait());  // a child is waited for once
  return read_text(out_path);
}

}  // namespace

TEST(Spawn, ExtraVariablesOverrideInheritedOnes) {
  ScratchDir dir;
  kest_test::ScopedEnv inherited("KEST_PROC_A", "parent");
  kest_test::ScopedEnv kept("KEST_PROC_B", "kept");
  SpawnOptions options;
  // KEST_PROC_A replaces the inherited value, KEST_PROC_B passes through untouched, and when
  // KEST_PROC_C is given twice the later entry wins.
  options.env = {{"KEST_PROC_A", "child"}, {"KEST_PROC_C", "first"}, {"KEST_PROC_C", "second"}};
  EXPECT_EQ(run_shell("printf '%s %s %s' \"$KEST_PROC_A\" \"$KEST_PROC_B\" \"$KEST_PROC_C\"",
                      options, dir / "out"),
            "child kept second");
}

// Both the program and the working folder are relative. If the program were resolved after
// changing into bin/work, it would be looked for at bin/work/bin/sh, which does not exist, so the
// spawn would fail.
TEST(Spawn, RelativeProgramIsResolvedBeforeChangingFolder) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "bin" / "work");
  // The copy makes sh reachable only through a path relative to the scratch folder.
  std::filesystem::copy_file("/bin/sh", dir / "bin" / "sh");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto out = kest_platform::File::create(dir / "out");
  ASSERT_TRUE(out);
  SpawnOptions options;
  options.program = "bin/sh";
  options.args = {"-c", "pwd"};
  options.working_dir = "bin/work";
  options.out = Stdio::to(*out);
  auto child = kest_platform::spawn(options);
  // The old current folder is restored before any ASSERT can return early, so a failure does not
  // leave the process inside the scratch folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->wait());
  // pwd prints the absolute path, so the working folder was resolved against the parent's current
  // folder at spawn time.
  EXPECT_EQ(read_text(dir / "out"), (dir / "bin" / "work").string() + "\n");
}

TEST(Spawn, MissingProgramLeavesNoProcess) {
  SpawnOptions options;
  options.program = "/nonexistent/program";
  auto child = kest_platform::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), kest_platform::IoKind::NotFound);
  EXPECT_FALSE(kest_platform::start_detached_process("kest-no-such-program-here", {}));
}

TEST(StackThread, RunsWithTheRequestedStackSize) {
  // 1 << 20 is 1 MiB.
  const std::size_t requested = 1 << 20;
  std::atomic<std::size_t> seen{0};
  auto thread = kest_platform::StackThread::start(requested, [&seen] {
    pthread_attr_t attr;
    // If the attributes cannot be read, seen stays 0 and the check below fails.
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    seen = size;
  });
  ASSERT_TRUE(thread) << thread.error().message();
  thread->join();
  EXPECT_EQ(seen.load(), requested);
}

// Linux keeps at most 15 characters of a thread name plus the terminating NUL, so the 33-character
// name comes back as its first 15 characters.
TEST(ThreadName, IsSetAndCutToTheSystemLimit) {
  // (name given, name the system reports)
  const std::pair<std::string, std::string> cases[] = {
      {"context", "context"},
      {"a-thread-name-longer-than-fifteen", "a-thread-name-l"},
  };
  for (const auto& [given, expected] : cases) {
    std::string seen;
    // The name is captured by copy, so each thread gets its own copy for the current iteration.
    auto thread = kest_platform::StackThread::start(1 << 20, [&seen, name = given] {
      kest_platform::set_current_thread_name(name);
      // The buffer is larger than the system limit, so any shortening comes from the system and
      // not from this read.
      char buffer[64] = {};
      if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) == 0) seen = buffer;
    });
    ASSERT_TRUE(thread) << thread.error().message();
    thread->join();
    EXPECT_EQ(seen, expected) << given;
  }
}
