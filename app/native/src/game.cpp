// Starting the game and watching for its exit.
//
// `game_running` is claimed in one atomic swap at the start of a launch and set back by a launch
// that fails; a successful launch leaves it to the watcher thread, which clears it as soon as the
// game has ended, before the exit line and the event.

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "command_bodies.hpp"
#include "kest_launcher_core/api.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/launch.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_launcher_core/task.hpp"
#include "kest_launcher_core/token.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/fatal.hpp"
#include "kest_platform/file.hpp"

namespace kest_launcher_lib::commands {

namespace logs = kest_launcher_core::logs;

namespace {

// Releases `game_running` unless the launch succeeded.
class GameClaim {
 public:
  explicit GameClaim(LauncherState& state) : state_(state) {}
  GameClaim(const GameClaim&) = delete;
  GameClaim& operator=(const GameClaim&) = delete;
  ~GameClaim() {
    if (!kept_) state_.game_running.exchange(false);
  }
  void keep() { kept_ = true; }

 private:
  LauncherState& state_;
  bool kept_ = false;
};

std::unexpected<std::string> failure(const kest_launcher_core::CoreError& error) {
  return std::unexpected(error.display());
}

void write_text(const kest_platform::File& file, const std::string& text) {
  (void)file.write_all(kest_platform::as_bytes(text));
}

}  // namespace

std::string game_exe_name(const std::filesystem::path& install_dir) {
  if (auto record = kest_launcher_core::install::load_state(install_dir)) {
    const auto& binaries = record->manifest.binaries;
    if (auto found = binaries.find(std::string(kest_launcher_core::update::PLATFORM_KEY));
        found != binaries.end()) {
      return found->second.exec;
    }
  }
  return DEFAULT_GAME_EXE;
}

Answer<std::string> launch_game(const kest_shell::AppHandle& app, LauncherState& state) {
  if (state.game_running.exchange(true)) {
    return std::unexpected(std::string("the game is already running"));
  }
  GameClaim claim(state);

  const Config config = state.config_clone();
  auto token = kest_launcher_core::load_refresh_token(state.refresh_token_path);
  if (!token) return std::unexpected(std::string("not logged in"));

  auto session = kest_launcher_core::api::session(state.api(), *token);
  if (!session) return failure(session.error());

  auto spec = kest_launcher_core::launch_spec(config.install_dir, game_exe_name(config.install_dir),
                                              session->token);
  if (!spec) return failure(spec.error());

  const auto logs_dir = state.logs_dir();
  std::optional<std::string> build;
  if (auto record = kest_launcher_core::install::load_state(config.install_dir)) {
    build = std::move(record->build);
  }
  auto log = logs::create_game_log(logs_dir, build);
  if (!log) return failure(log.error());

  // Without the header the log is still the game's log: its failure does not stop the launch.
  write_text(log->file,
             fmt::format("{}\n=== output follows ===\n", kest_launcher_core::command_line(*spec)));

  auto child = kest_launcher_core::spawn_game(*spec, &log->file);
  if (!child) return failure(child.error());
  const auto started = kest_launcher_core::task::now();

  state.store_game(std::move(*child));
  claim.keep();
  logs::prune_game_logs(logs_dir, GAME_LOGS_KEPT);

  // One detached watcher per launch; a thread that cannot be started is fatal.
  kest_launcher_core::task::spawn_detached([app, name = log->name, started]() mutable {
    watch_game_exit(std::move(app), std::move(name), started);
  });
  log->file.close();
  return std::move(log->name);
}

void watch_game_exit(kest_shell::AppHandle app, std::string log_name,
                     std::chrono::steady_clock::time_point started) {
  auto state = app.state<LauncherState>();
  KEST_CHECK(state, "the launcher state is not registered");

  std::optional<std::int32_t> code;
  if (auto child = state->take_game()) {
    // A failed wait leaves the code unknown; the game's end is reported all the same.
    if (auto status = child->wait()) code = *status;
  }
  state->game_running.exchange(false);
  const auto secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(kest_launcher_core::task::now() - started)
          .count());

  // The settings as they are now: a log in a folder that was since changed is not found. The
  // folder and the file are checked again: either may have been replaced by a link meanwhile.
  auto file = logs::append_to_log(state->logs_dir(), log_name);
  if (file) {
    const std::string how = !code        ? std::string("killed by a signal")
                            : *code == 0 ? std::string("normally")
                                         : fmt::format("status {}", *code);
    write_text(*file, fmt::format("=== exited: {} after {}s ===\n", how, secs));
    file->close();
  }

  kest_launcher_core::logger(LOG_TARGET)
      ->info("game exited ({}) after {}s; log {}",
             code ? fmt::format("Some({})", *code) : std::string("None"), secs, log_name);
  (void)app.emit(EXITED_EVENT, game_exit_json(GameExit{code, log_name, secs}));
}

}  // namespace kest_launcher_lib::commands
