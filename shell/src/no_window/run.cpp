// The shell's run in a build without a window backend: the Windows build, whose backend
// (WebView2) cannot be built here. No window can be made, so running fails at once, as the GTK
// backend's does when it cannot open a display.
#include "kest_shell/shell.hpp"

namespace kest_shell {

std::expected<void, std::string> run(Builder builder, Context context) {
  (void)builder;
  (void)context;
  return std::unexpected(std::string("no window can be made: this build has no window backend"));
}

}  // namespace kest_shell
