/*
 * Guards the launcher's shared settings and its game process with separate mutexes. Settings are
 * handed out only as copies, so api, cdn and logs_dir each see one consistent snapshot taken under
 * the lock.
 */
#include "kest_launcher_lib/state.hpp"

#include <utility>

#include "kest_launcher_core/logs_folder.hpp"

namespace kest_launcher_lib {

Config LauncherState::config_clone() const {
  const std::lock_guard lock(config_mutex_);
  return config_;
}

void LauncherState::replace_config(Config config) {
  const std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

kest_launcher_core::Endpoint LauncherState::api() const {
  return kest_launcher_core::Endpoint(config_clone().api_url, http);
}

kest_launcher_core::Endpoint LauncherState::cdn() const {
  return kest_launcher_core::Endpoint(config_clone().cdn_base, http);
}

std::filesystem::path LauncherState::logs_dir() const {
  return kest_launcher_core::logs::logs_dir(config_clone().install_dir);
}

void LauncherState::store_game(kest_launcher_core::GameProcess child) {
  const std::lock_guard lock(game_mutex_);
  game_ = std::move(child);
}

std::optional<kest_launcher_core::GameProcess> LauncherState::take_game() {
  const std::lock_guard lock(game_mutex_);
  // Leaves the slot empty, so only one caller gets the stored process; a later take returns
  // nullopt until store_game runs again.
  return std::exchange(game_, std::nullopt);
}

}  // namespace kest_launcher_lib
