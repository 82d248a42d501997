/*
 * Reports a broken invariant on standard error, printed by length since the view need not end in
 * NUL, flushes it, then aborts.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace kest_shell::detail {

void fatal(std::string_view what) noexcept {
  std::fprintf(stderr, "fatal error in the shell: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kest_shell::detail
