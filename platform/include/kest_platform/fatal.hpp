#pragma once
// Broken invariants: the one fatal path of every library. A report goes to standard error and
// the process ends at once, abnormally (no destructors, no exit handlers). Failures that a caller
// can meet are values, never this.

#include <source_location>
#include <string_view>

namespace kest_platform {

// Writes "fatal error at {file}:{line}: {what}" and a line end to standard error, then aborts.
[[noreturn]] void fatal(std::string_view what,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace kest_platform

// Fatal, reporting this file and line, unless `cond` holds. `what` (anything that converts to a
// std::string_view) is evaluated only when the check fails.
#define KEST_CHECK(cond, what)                 \
  do {                                         \
    if (!(cond)) ::kest_platform::fatal(what); \
  } while (false)
