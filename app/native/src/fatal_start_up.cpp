/*
 * Ends start-up fatally and builds the application context on a thread of its own. `fatal` writes
 * a one-line report to standard error and exits at once through `end_fatally`. `build_context`
 * runs the caller's build on a StackThread and keeps a successful result in an optional shared
 * with the caller. Any failure is reported from inside that thread; after the join, the caller
 * either gets the context or the process ends.
 */
#include "fatal_start_up.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "kest_platform/process.hpp"

namespace kest_launcher_lib::start_up {

namespace {

void write_report(std::string_view thread, std::string_view message, std::source_location where) {
  // Formatted into one string so that the report goes out in a single fputs. It is flushed because
  // _Exit, which follows, does not flush stdio buffers.
  const std::string report = fmt::format("fatal error in thread '{}' at {}:{}: {}\n", thread,
                                         where.file_name(), where.line(), message);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}

// Ends the process at once: other threads (the runtime's workers) may be running, so no
// destructors run.
[[noreturn]] void end_fatally() {
  std::_Exit(FATAL_EXIT_CODE);
}

}  // namespace

void fatal(std::string_view thread, std::string_view message, std::source_location where) {
  write_report(thread, message, where);
  end_fatally();
}

kest_shell::Context build_context(const ContextBuild& build, std::size_t stack_size) {
  std::optional<kest_shell::Context> built;
  auto thread = kest_platform::StackThread::start(stack_size, [&build, &built] {
    kest_platform::set_current_thread_name(CONTEXT_THREAD);
    try {
      auto context = build();
      if (context) {
        built.emplace(std::move(*context));
      } else {
        write_report(CONTEXT_THREAD, context.error(), std::source_location::current());
      }
    } catch (const std::exception& e) {
      write_report(CONTEXT_THREAD, e.what(), std::source_location::current());
    } catch (...) {
      write_report(CONTEXT_THREAD, "an exception of unknown type", std::source_location::current());
    }
  });
  if (!thread) {
    fatal("main",
          fmt::format("unable to create thread with 8MiB stack: {}", thread.error().message()));
  }
  // Joined before `built` is read: the lambda holds references to `build` and `built`, so both
  // must outlive the thread.
  thread->join();
  if (!built) {
    std::fputs("failed to build the generated application context\n", stderr);
    std::fflush(stderr);
    end_fatally();
  }
  return std::move(*built);
}

}  // namespace kest_launcher_lib::start_up
