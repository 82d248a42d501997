// Stands in for the window backend until it is built: running reports that there is none.

#include "kest_shell/shell.hpp"

namespace kest_shell {

std::expected<void, std::string> run(Builder, Context) {
  return std::unexpected(std::string("this build has no window backend"));
}

}  // namespace kest_shell
