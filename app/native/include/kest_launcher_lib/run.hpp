#pragma once
// Start-up of the launcher: settings, logging, the application state and the command dispatcher,
// the application context, then the shell's event loop on the calling (main) thread.

namespace kest_launcher_lib {

// Returns when the window has been closed. A failure to create the context thread, to build the
// context or of the shell's run ends the process with a report on standard error and exit code
// 101.
void run();

}  // namespace kest_launcher_lib
