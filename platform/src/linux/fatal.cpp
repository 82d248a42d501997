#include <unistd.h>

#include <cerrno>

#include "../fatal_report.hpp"

namespace kest_platform::detail {

// Straight to the descriptor: no stream lock that another thread may hold, no buffer to flush.
void write_fatal_report(std::initializer_list<std::string_view> pieces) noexcept {
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace kest_platform::detail
