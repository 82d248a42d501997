#pragma once
// The launcher's start-up up to the shell: settings, logging, the shell's builder, the
// application state and the command dispatcher.

#include "kest_shell/shell.hpp"

namespace kest_launcher_lib {

// In this order: loads the settings; installs the process-wide logger (filter from KEST_LOG,
// default "info"; colouring from KEST_LOG_STYLE) writing to "launcher.log" in the install
// folder's logs folder, or to standard error after saying so there; creates the builder; builds
// the refresh-token path, the shared HTTP client and `LauncherState` and registers it; installs
// `invoke_handler`. The caller builds the context and runs the shell with the builder.
kest_shell::Builder prepare();

}  // namespace kest_launcher_lib
