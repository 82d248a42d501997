// Linux side of the roaming folder: XDG_DATA_HOME names it; without it (and without HOME) the
// lookup gives the current folder.
#include "support/roaming.hpp"

#include "kest_platform/fatal.hpp"
#include "kest_platform/paths.hpp"
#include "support/scoped_env.hpp"

namespace kest_test {

struct ScopedRoaming::State {
  ScopedEnv data;
  std::optional<ScopedEnv> home;
  explicit State(const std::optional<std::filesystem::path>& dir)
      : data("XDG_DATA_HOME", dir ? std::optional(dir->string()) : std::nullopt) {
    if (!dir) home.emplace("HOME", std::nullopt);
  }
};

ScopedRoaming::ScopedRoaming(const std::optional<std::filesystem::path>& dir)
    : state_(std::make_unique<State>(dir)) {
  if (dir) std::filesystem::create_directories(*dir);
  KEST_CHECK(kest_platform::roaming_app_data_dir() == dir.value_or("."),
             "test roaming folder: the lookup does not give the test's folder");
}

ScopedRoaming::~ScopedRoaming() = default;

}  // namespace kest_test
