// Linux: chmod(2) for the executable bit, kill(2) with SIGKILL for a forcible end.
#include "kest_platform/exec.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "../nul_check.hpp"

namespace kest_platform {

std::expected<void, IoError> set_executable(const std::filesystem::path& path) {
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> kill_process(std::int64_t pid) {
  if (pid <= 0) return std::unexpected(IoError::custom(IoKind::InvalidInput, "no such process"));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace kest_platform
