#pragma once
// Broken invariants of the shell: a report on standard error, then the process ends.

#include <string_view>

namespace kest_shell::detail {

[[noreturn]] void fatal(std::string_view what) noexcept;

}  // namespace kest_shell::detail
