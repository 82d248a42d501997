#include "kest_platform/console.hpp"

#include <windows.h>

namespace kest_platform {

bool stderr_is_terminal() noexcept {
  return ::GetFileType(::GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
}

bool is_terminal(const File& file) noexcept {
  return file.is_open() && ::GetFileType(reinterpret_cast<HANDLE>(file.native())) == FILE_TYPE_CHAR;
}

}  // namespace kest_platform
