#pragma once
// The application icon on the launcher's windows.

namespace kest_launcher_lib {

// Makes the application icon (the images of "icons/") the default icon of every window the
// process opens. Where the system takes a program's icon from its resources (Windows: icon
// group 32512), there is nothing to do.
void use_window_icon();

}  // namespace kest_launcher_lib
