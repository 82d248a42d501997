/*
 * Builds IoError values from system codes, std::error_code values or custom text. from_os
 * classifies a code through kind_of_os_code, which on Linux maps the errno value through
 * kind_of_errno; any unlisted code becomes Other. For OS errors, message returns the system's text
 * plus "(os error N)", and for custom errors the stored text.
 */
#include "kest_platform/io_error.hpp"

#include <cerrno>

#include "os_error.hpp"

namespace kest_platform {

namespace detail {

IoKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINTR:
      return IoKind::Interrupted;
    case EISDIR:
      return IoKind::IsADirectory;
    case EINVAL:
      return IoKind::InvalidInput;
    default:
      return IoKind::Other;
  }
}

}  // namespace detail

IoError IoError::from_os(int code) {
  return IoError(detail::kind_of_os_code(code), code, {});
}

IoError IoError::last_os_error() {
  return from_os(detail::last_os_code());
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // System-category codes are OS codes and generic-category codes are errno values; any other
  // category keeps only its message.
  if (ec.category() == std::system_category()) return from_os(ec.value());
  if (ec.category() == std::generic_category()) return from_errno(ec.value());
  return custom(IoKind::Other, ec.message());
}

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

std::string IoError::message() const {
  if (!os_code_) return text_;
  return detail::os_code_text(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
}

}  // namespace kest_platform
