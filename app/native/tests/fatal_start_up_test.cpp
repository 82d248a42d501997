// The context thread of start-up and its fatal ends.

#include "fatal_start_up.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/system.hpp"

namespace su = kest_launcher_lib::start_up;
using kest_test::RE_DIGITS;

namespace {

// Gives a Context with only the identifier set, so a test can tell which build result came back.
kest_shell::Context context_named(std::string identifier) {
  kest_shell::Context context;
  context.identifier = std::move(identifier);
  return context;
}

}  // namespace

// The callback records the thread it runs on, that thread's stack size and its name; the checks
// after build_context returns show that it waits for the thread and hands back the callback's
// context.
TEST(ContextThread, BuildsOnItsOwnNamedThreadWithAnExactStack) {
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  std::size_t stack = 0;
  std::string name;
  kest_shell::Context context = su::build_context([&] {
    elsewhere = std::this_thread::get_id() != caller;
    stack = kest_test::current_thread_stack_size();
    name = kest_test::current_thread_name();
    return std::expected<kest_shell::Context, std::string>(context_named("built"));
  });
  EXPECT_TRUE(elsewhere);
  // 8388608 is 8 × 1024 × 1024, checked exactly.
  EXPECT_EQ(stack, 8388608u);
  EXPECT_EQ(name, "context");
  EXPECT_EQ(context.identifier, "built");
}

using ContextThreadDeathTest = ::testing::Test;

// Any run of characters within one line (the report's source place).
const std::string ANY = std::string(kest_test::RE_NOT_NEWLINE) + "*";

// A returned error ends the process with status 101 after two lines: the context thread's report
// with its source place and the error text, then start-up's own line.
TEST_F(ContextThreadDeathTest, AFailedBuildIsReportedByTheThreadThenByStartUp) {
  EXPECT_EXIT(su::build_context([] {
                return std::expected<kest_shell::Context, std::string>(
                    std::unexpected("invalid version \"0.1\""));
              }),
              ::testing::ExitedWithCode(101),
              "^fatal error in thread 'context' at " + ANY + ":" + RE_DIGITS +
                  ": invalid version \"0.1\"\n"
                  "failed to build the generated application context\n$");
}

// A throw from the callback is reported like a returned error, with the exception's text as the
// message.
TEST_F(ContextThreadDeathTest, AnExceptionOutOfTheBuildIsAFailedBuild) {
  EXPECT_EXIT(su::build_context([]() -> std::expected<kest_shell::Context, std::string> {
                throw std::runtime_error("out of pages");
              }),
              ::testing::ExitedWithCode(101),
              "^fatal error in thread 'context' at " + ANY +
                  ": out of pages\n"
                  "failed to build the generated application context\n$");
}

// The second argument is the stack size. When the thread cannot be created the report comes from
// 'main', ends with the system's error text, and no start-up line follows.
TEST_F(ContextThreadDeathTest, AThreadThatCannotBeCreatedIsFatal) {
  // No system gives a thread a stack of a quarter of the address space.
  EXPECT_EXIT(
      su::build_context(
          [] { return std::expected<kest_shell::Context, std::string>(context_named("never")); },
          std::size_t{1} << 62),
      ::testing::ExitedWithCode(101),
      "^fatal error in thread 'main' at " + ANY +
          ": unable to create thread with 8MiB stack: .+\n$");
}

// Calling fatal directly shows that the report's place is the caller's file and line.
TEST_F(ContextThreadDeathTest, FatalReportNamesThreadPlaceAndMessage) {
  EXPECT_EXIT(su::fatal("main", "error while running the application: no display"),
              ::testing::ExitedWithCode(101),
              "^fatal error in thread 'main' at " + ANY + "fatal_start_up_test\\.cpp:" + RE_DIGITS +
                  ": error while running the application: no display\n$");
}
