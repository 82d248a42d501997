#include "support/system.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kest_test {

std::size_t handles_on(const std::filesystem::path& file) {
#ifdef _WIN32
  // An open that shares nothing fails while any other handle is open on the file.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return 0;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 0;
#else
  std::error_code ec;
  const auto target = std::filesystem::weakly_canonical(file, ec);
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec) == target && !link_ec) ++n;
  }
  return n;
#endif
}

bool make_fifo(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

}  // namespace kest_test
