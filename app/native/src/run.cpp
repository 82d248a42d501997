#include "kest_launcher_lib/run.hpp"

#include <fmt/format.h>

#include <utility>

#include "embedded_page.hpp"
#include "fatal_start_up.hpp"
#include "kest_launcher_lib/context.hpp"
#include "kest_launcher_lib/prepare.hpp"
#include "kest_shell/shell.hpp"

namespace kest_launcher_lib {

void run() {
  // Settings, logging, the shell's builder, the state and the command dispatcher.
  kest_shell::Builder builder = prepare();
  // The context is built on a thread of its own, which start-up waits for at once.
  kest_shell::Context context =
      start_up::build_context([] { return context::build(embedded_page()); });
  if (auto ran = kest_shell::run(std::move(builder), std::move(context)); !ran) {
    start_up::fatal("main", fmt::format("error while running the application: {}", ran.error()));
  }
}

}  // namespace kest_launcher_lib
