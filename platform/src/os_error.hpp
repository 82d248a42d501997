#pragma once
// What each system says about its own error codes; io_error.cpp builds IoError on these.
#include <string>

#include "kest_platform/io_error.hpp"

namespace kest_platform::detail {

IoKind kind_of_os_code(int code);
IoKind kind_of_errno(int code);
// The system's text for one of its codes, without trailing white space.
std::string os_code_text(int code);
// The calling thread's last system error code.
int last_os_code();

}  // namespace kest_platform::detail
