// Windows: no executable bit to set; TerminateProcess for a forcible end.
#include "kest_platform/exec.hpp"

#include <windows.h>

#include "../nul_check.hpp"

namespace kest_platform {

std::expected<void, IoError> set_executable(const std::filesystem::path& path) {
  // Nothing to set; the path is judged as everywhere else.
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  return {};
}

std::expected<void, IoError> kill_process(std::int64_t pid) {
  if (pid <= 0) return std::unexpected(IoError::custom(IoKind::InvalidInput, "no such process"));
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::unexpected(IoError::last_os_error());
  const BOOL ok = ::TerminateProcess(process, KILLED_EXIT_CODE);
  const IoError error = IoError::last_os_error();
  ::CloseHandle(process);
  if (!ok) return std::unexpected(error);
  return {};
}

}  // namespace kest_platform
