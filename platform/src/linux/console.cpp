/*
 * Tells through isatty whether standard error or an open File is a terminal; write_stderr_as_given
 * does nothing here.
 */
#include "kest_platform/console.hpp"

#include <unistd.h>

namespace kest_platform {

bool stderr_is_terminal() noexcept {
  return ::isatty(STDERR_FILENO) == 1;
}

bool is_terminal(const File& file) noexcept {
  return file.is_open() && ::isatty(static_cast<int>(file.native())) == 1;
}

void write_stderr_as_given() noexcept {}

}  // namespace kest_platform
