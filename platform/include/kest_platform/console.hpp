#pragma once
// Whether a stream is an interactive terminal (for the log's automatic colouring), and standard
// error written byte for byte.

#include "kest_platform/file.hpp"

namespace kest_platform {

bool stderr_is_terminal() noexcept;
bool is_terminal(const File& file) noexcept;

// Makes standard error write exactly the bytes it is given, so that a line ends with "\n" on
// every system (Windows' C runtime would write "\r\n" for it). Linux has nothing to change.
void write_stderr_as_given() noexcept;

}  // namespace kest_platform
