#pragma once
// The fatal end of start-up and the context thread, apart from `run` so that tests can drive
// them with a context build of their own.

#include <cstddef>
#include <expected>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "kest_shell/context.hpp"

namespace kest_launcher_lib::start_up {

// The context is built on a thread of its own with exactly this stack.
inline constexpr std::size_t CONTEXT_STACK_SIZE = 8388608;
inline constexpr const char* CONTEXT_THREAD = "context";
inline constexpr int FATAL_EXIT_CODE = 101;

// Writes the fatal-error report "fatal error in thread '{thread}' at {file}:{line}: {message}"
// to standard error and ends the process at once with exit code 101.
[[noreturn]] void fatal(std::string_view thread, std::string_view message,
                        std::source_location where = std::source_location::current());

using ContextBuild = std::function<std::expected<kest_shell::Context, std::string>()>;

// Runs `build` on the thread "context" with `stack_size` bytes of stack and waits for it. Fatal
// when the thread cannot be created ("unable to create thread with 8MiB stack: {}"), and when
// the build fails: the context thread's report, then "failed to build the generated application
// context".
kest_shell::Context build_context(const ContextBuild& build,
                                  std::size_t stack_size = CONTEXT_STACK_SIZE);

}  // namespace kest_launcher_lib::start_up
