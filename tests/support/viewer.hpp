#pragma once
// The system's file viewer replaced, for a scope, by a stand-in that records the one argument it
// was started with. Linux: a script "xdg-open" in a folder that PATH then names alone. Windows:
// the program "explorer.exe" that the build places beside the test program (kest_viewer_stand_in
// in tests/support/CMakeLists.txt), since a program started by name is looked for in its
// starter's folder before the system's.

#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace kest_test {

class ViewerStandIn {
 public:
  ViewerStandIn();
  ViewerStandIn(const ViewerStandIn&) = delete;
  ViewerStandIn& operator=(const ViewerStandIn&) = delete;

  // The viewer's argument once it has recorded it; none when it has not within a minute.
  std::optional<std::string> argument() const;

 private:
  ScratchDir dir_{"kest-viewer"};
  ScopedEnv seen_;
  std::optional<ScopedEnv> path_;
};

}  // namespace kest_test
