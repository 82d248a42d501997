#pragma once
// The bodies of the thirteen commands and the background jobs they start. Each body gets its
// decoded arguments and gives its result or the one text the page sees for its failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kest_launcher_core/logs_folder.hpp"
#include "kest_launcher_core/progress.hpp"
#include "kest_launcher_core/task.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_launcher_lib/config.hpp"
#include "kest_launcher_lib/dispatch.hpp"
#include "kest_launcher_lib/state.hpp"
#include "kest_shell/shell.hpp"

namespace kest_launcher_lib::commands {

template <class T>
using Answer = std::expected<T, std::string>;

// Account commands.
Answer<Status> login(LauncherState& state, const std::string& ident, const std::string& password);
Answer<Status> register_account(LauncherState& state, const std::string& email,
                                const std::string& username, const std::string& password);
Answer<Status> logout(LauncherState& state);

// Updates.
Answer<kest_launcher_core::update::UpdateCheck> check_update(LauncherState& state);
Answer<void> start_update(const kest_shell::AppHandle& app, LauncherState& state);
// Runs the update, publishes its outcome, waits for the forwarder and clears `updating`.
void update_task(kest_shell::AppHandle app, kest_launcher_core::update::UpdateContext ctx,
                 kest_launcher_core::task::JoinHandle<void> forwarder);
// Emits the channel's value as "update://progress", then each new one, until the channel ends.
void forward_progress(const kest_shell::AppHandle& app,
                      kest_launcher_core::update::ProgressReceiver progress,
                      std::stop_token stop = {});

// The game.
inline constexpr std::size_t GAME_LOGS_KEPT = 20;
inline constexpr const char* DEFAULT_GAME_EXE = "kestrelune.exe";
Answer<std::string> launch_game(const kest_shell::AppHandle& app, LauncherState& state);
// The installed manifest's executable for the CDN's platform, else "kestrelune.exe".
std::string game_exe_name(const std::filesystem::path& install_dir);
// Waits for the stored game to end, clears `game_running`, appends the exit line to the log,
// logs the exit and emits "game://exited". The game's time counts from `started` (task::now()
// when it was started).
void watch_game_exit(kest_shell::AppHandle app, std::string log_name,
                     std::chrono::steady_clock::time_point started);

// Logs and settings.
inline constexpr std::uint64_t DEFAULT_TAIL_BYTES = 524288;
std::vector<kest_launcher_core::logs::LogFile> list_logs(const LauncherState& state);
Answer<std::string> read_log(const LauncherState& state, const std::string& name,
                             std::optional<std::uint64_t> max_bytes);
std::vector<kest_launcher_core::logs::LogFile> clear_logs(const LauncherState& state);
std::string logs_dir(const LauncherState& state);
Answer<void> open_logs_dir(const LauncherState& state);
Answer<Status> save_settings(LauncherState& state, Config config);

}  // namespace kest_launcher_lib::commands
