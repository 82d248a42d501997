/*
 * Sets a path's last-write time to a whole Unix second, with one branch per platform; each branch
 * acts on a link itself rather than on its target, and gives false when the system refuses.
 */
#include "support/file_times.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kest_test {

bool set_modified(const std::filesystem::path& path, std::int64_t unix_secs) {
#ifdef _WIN32
  // 100 ns steps since 1601.
  const auto ticks = static_cast<std::uint64_t>(unix_secs * 10000000LL + 116444736000000000LL);
  const FILETIME t{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::SetFileTime(h, nullptr, &t, &t) != 0;
  ::CloseHandle(h);
  return ok;
#else
  const timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

}  // namespace kest_test
