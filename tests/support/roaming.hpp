#pragma once
// A roaming application-data folder of the test's own for a scope, so that the per-user settings
// and token of the code under test never meet the user's real ones. Linux points XDG_DATA_HOME at
// it; Windows points this process's HKEY_CURRENT_USER at a volatile key of its own whose shell
// folders name it (the known-folder lookup reads them there). The folder is created, as a
// user's roaming folder always exists (Windows' lookup fails for a missing one). With no folder,
// the system's lookup fails, and the code under test falls back to the current folder. Scopes
// may nest; the outer one is in force again when the inner one ends. The system's lookup is
// checked to give the folder before the scope is entered.

#include <filesystem>
#include <memory>
#include <optional>

namespace kest_test {

class ScopedRoaming {
 public:
  explicit ScopedRoaming(const std::optional<std::filesystem::path>& dir);
  ~ScopedRoaming();
  ScopedRoaming(const ScopedRoaming&) = delete;
  ScopedRoaming& operator=(const ScopedRoaming&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kest_test
