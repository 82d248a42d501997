#pragma once
// The system side of the fatal path: writing the report's pieces to standard error.

#include <initializer_list>
#include <string_view>

namespace kest_platform::detail {

// Writes the pieces in order to standard error and makes sure they left the process. Allocates
// nothing, so it works also when memory is exhausted.
void write_fatal_report(std::initializer_list<std::string_view> pieces) noexcept;

}  // namespace kest_platform::detail
