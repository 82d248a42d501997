#pragma once
// An I/O failure kept whole: its kind, the operating system's error code when there is one,
// and for errors of our own making (such as a short read) their own text.

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace kest_platform {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  UnexpectedEof,
  WriteZero,
  InvalidInput,
  InvalidData,
  Interrupted,
  IsADirectory,
  Other,
};

class IoError {
 public:
  // An operating-system error code (errno here, GetLastError on Windows).
  static IoError from_os(int code);
  // The calling thread's last operating-system error.
  static IoError last_os_error();
  // A C library error number (errno). The same as from_os here; on Windows, whose system codes
  // are another numbering, the kind follows the number and the text is the C library's.
  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& ec);
  // An error of our own kind, shown by its own text.
  static IoError custom(IoKind kind, std::string message);

  IoKind kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept { return os_code_; }
  // The system's message for an OS error followed by " (os error N)"; otherwise our own text.
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoKind kind, std::optional<int> code, std::string text)
      : kind_(kind), os_code_(code), text_(std::move(text)) {}
  IoKind kind_;
  std::optional<int> os_code_;
  std::string text_;
};

}  // namespace kest_platform
