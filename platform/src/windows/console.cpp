/*
 * Console checks for Windows: a handle counts as a terminal when the system reports it as a
 * character device.
 */
#include "kest_platform/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace kest_platform {

bool stderr_is_terminal() noexcept {
  return ::GetFileType(::GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
}

bool is_terminal(const File& file) noexcept {
  return file.is_open() && ::GetFileType(reinterpret_cast<HANDLE>(file.native())) == FILE_TYPE_CHAR;
}

void write_stderr_as_given() noexcept {
  // Flushed before switching to binary mode, so bytes written from then on get no newline
  // translation.
  std::fflush(stderr);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace kest_platform
