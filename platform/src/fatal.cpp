/*
 * Reports an unrecoverable error as "fatal error at file:line: what" on standard error, then
 * aborts. The line number is formatted into a stack buffer, so nothing is allocated.
 */
#include "kest_platform/fatal.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "fatal_report.hpp"

namespace kest_platform {

void fatal(std::string_view what, std::source_location where) noexcept {
  std::array<char, 16> line{};
  // written.ptr marks the end of the digits, so the view below holds only the number, without the
  // buffer's trailing zeros.
  const auto written = std::to_chars(line.data(), line.data() + line.size(), where.line());
  detail::write_fatal_report({"fatal error at ", where.file_name(), ":",
                              std::string_view(line.data(), written.ptr), ": ", what, "\n"});
  std::abort();
}

}  // namespace kest_platform
