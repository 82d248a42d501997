#pragma once
// The platform's side of testing::BusyRenameWatch (kest_platform/testing.hpp).

namespace kest_platform::detail {

// Runs the watch's function, when one exists: the rename found its target held open and tries
// again next.
void busy_rename_seen();

}  // namespace kest_platform::detail
