// The executable kest-launcher: no command-line options; everything happens in `run`.

#include "kest_launcher_lib/run.hpp"

namespace kest_launcher {

int main() {
  kest_launcher_lib::run();
  return 0;
}

}  // namespace kest_launcher

int main() {
  return kest_launcher::main();
}
