#pragma once
// Whether a stream is an interactive terminal (for the log's automatic colouring).

#include "kest_platform/file.hpp"

namespace kest_platform {

bool stderr_is_terminal() noexcept;
bool is_terminal(const File& file) noexcept;

}  // namespace kest_platform
