#pragma once
// The application state shared by every command and background job, for the whole life of the
// application (one value in the shell's state store).
//
// Locks: the settings mutex and the game mutex are never held together, and neither is held
// across file I/O, a network request or a wait; each guards only a copy, a whole replacement, a
// store or a take. The two flags are sequentially consistent atomics that guard nothing else.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/launch.hpp"
#include "kest_launcher_lib/config.hpp"

namespace kest_launcher_lib {

class LauncherState {
 public:
  LauncherState(std::filesystem::path token_path, kest_launcher_core::SharedHttp client,
                Config config)
      : refresh_token_path(std::move(token_path)),
        http(std::move(client)),
        config_(std::move(config)) {}
  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;

  // Where the refresh token is stored; never changes.
  const std::filesystem::path refresh_token_path;
  // The shared HTTP client, cloned into every endpoint; never changes.
  const kest_launcher_core::SharedHttp http;

 private:
  mutable std::mutex config_mutex_;
  Config config_;
  std::mutex game_mutex_;
  std::optional<kest_launcher_core::GameProcess> game_;

 public:
  // An update runs (claimed by start_update, cleared by the update task).
  std::atomic<bool> updating{false};
  // A launch is under way or the game runs (claimed by launch_game, cleared by a failing launch
  // or by the exit watcher).
  std::atomic<bool> game_running{false};

  // A copy of the settings, taken under the settings lock.
  Config config_clone() const;
  // Replaces all three settings at once.
  void replace_config(Config config);
  // The account API endpoint from a fresh copy's `api_url`.
  kest_launcher_core::Endpoint api() const;
  // The CDN endpoint from a fresh copy's `cdn_base`.
  kest_launcher_core::Endpoint cdn() const;
  // "logs" in a fresh copy's `install_dir`.
  std::filesystem::path logs_dir() const;

  // Puts the started game into the empty slot.
  void store_game(kest_launcher_core::GameProcess child);
  // Takes the game out, leaving the slot empty.
  std::optional<kest_launcher_core::GameProcess> take_game();
};

}  // namespace kest_launcher_lib
