#pragma once
// The native end of the page's command bridge: the dispatcher of the launcher's thirteen
// commands, the `Status` that five of them answer with, and the payload of "game://exited".
//
// Commands: login, register, logout, status, check_update, start_update, launch_game,
// list_logs, read_log, clear_logs, logs_dir, open_logs_dir, save_settings. Each taken call runs
// as a detached task of its own; its arguments are decoded by key before its body runs, its
// result is answered as compact JSON and every failure as its display text alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kespack/json.hpp"
#include "kest_launcher_lib/config.hpp"
#include "kest_launcher_lib/state.hpp"
#include "kest_shell/shell.hpp"

namespace kest_launcher_lib {

inline constexpr std::string_view PROGRESS_EVENT = "update://progress";
inline constexpr std::string_view EXITED_EVENT = "game://exited";
// The log target of the application's own records.
inline constexpr std::string_view LOG_TARGET = "kest_launcher_lib";

struct Status {
  bool logged_in = false;
  std::optional<std::string> username;
  std::optional<std::string> installed_build;
  bool updating = false;
  bool game_running = false;
  Config config;
  friend bool operator==(const Status&, const Status&) = default;
};

// Compact, absent members as null. Fails only for an install folder that is not Unicode text.
std::expected<std::string, std::string> status_json(const Status& status);

// Reads the token file, asks the API for the profile when there is a token, reads
// "install.json" and the two flags, in this order. Never fails: a failed profile request only
// leaves the user name absent.
Status current_status(const LauncherState& state);

struct GameExit {
  std::optional<std::int32_t> code;
  std::string log;
  std::uint64_t secs = 0;
  friend bool operator==(const GameExit&, const GameExit&) = default;
};

// {"code":…,"log":…,"secs":…}, compact; an unknown code is null.
std::string game_exit_json(const GameExit& exit);

// The shell's command handler: takes a call whose name is exactly one of the thirteen (true) and
// runs it on a detached task of its own; declines every other name (false) without answering.
bool invoke_handler(kest_shell::Call& call);

}  // namespace kest_launcher_lib

template <>
struct kespack::json::Describe<kest_launcher_lib::Status> {
  using T = kest_launcher_lib::Status;
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{field("logged_in", &T::logged_in),
                                            field("username", &T::username),
                                            field("installed_build", &T::installed_build),
                                            field("updating", &T::updating),
                                            field("game_running", &T::game_running),
                                            field("config", &T::config)};
};
