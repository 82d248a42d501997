#include <windows.h>

#include <array>
#include <cstdio>

#include "../fatal_report.hpp"

namespace kest_platform::detail {

// Through the C runtime's standard error, which a windowed program has only when it was
// redirected, and to an attached debugger, which sees it either way.
void write_fatal_report(std::initializer_list<std::string_view> pieces) noexcept {
  std::array<char, 1024> debug{};
  std::size_t used = 0;
  for (const std::string_view piece : pieces) {
    std::fwrite(piece.data(), 1, piece.size(), stderr);
    for (const char c : piece) {
      if (used + 1 < debug.size()) debug[used++] = c;
    }
  }
  std::fflush(stderr);
  debug[used] = '\0';
  ::OutputDebugStringA(debug.data());
}

}  // namespace kest_platform::detail
