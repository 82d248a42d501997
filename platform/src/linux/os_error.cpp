// Linux: system codes are errno values.
#include "../os_error.hpp"

#include <cerrno>
#include <system_error>

namespace kest_platform {

IoError IoError::from_errno(int code) {
  return from_os(code);
}

namespace detail {

IoKind kind_of_os_code(int code) {
  return kind_of_errno(code);
}

std::string os_code_text(int code) {
  return std::system_category().message(code);
}

int last_os_code() {
  return errno;
}

}  // namespace detail

}  // namespace kest_platform
