#include "window_icon.hpp"

namespace kest_launcher_lib {

// Windows gives the program's windows the executable's icon resource 32512.
void use_window_icon() {}

}  // namespace kest_launcher_lib
