#pragma once
// Game launch preparation: checking that the install can be started, the printable command line
// for the game log, and starting the game with its output going to that log.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kest_launcher_core/error.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/process.hpp"

namespace kest_launcher_core {

// The environment variable of the log filter, shared by the launcher and the game.
inline constexpr const char* LOG_FILTER_VAR = "KEST_LOG";
// The variable that hands the session token to the game.
inline constexpr const char* SESSION_VAR = "KEST_SESSION";

struct LaunchSpec {
  std::filesystem::path program;                          // install folder / executable
  std::vector<std::string> args;                          // "--pack", the path of "game.kesp"
  std::vector<std::pair<std::string, std::string>> envs;  // added to the inherited environment
};

// The started game; wait() gives its exit code, none when it did not exit by itself.
using GameProcess = kest_platform::Child;

// Checks that the executable and then "game.kesp" are regular files in the install folder and
// describes the start. A relative install folder is taken from the current folder, so that the
// pack path still names the pack from the game's own working folder.
std::expected<LaunchSpec, CoreError> launch_spec(const std::filesystem::path& install_dir,
                                                 std::string_view exe_name,
                                                 const std::optional<std::string>& session_token);

// The program and its arguments joined by single blanks, unquoted; no variables.
std::string command_line(const LaunchSpec& spec);

// Starts the game in the executable's folder. With a log file, standard input is the null device
// and standard output and error are duplicates of the log; without one all three are inherited.
std::expected<GameProcess, CoreError> spawn_game(const LaunchSpec& spec,
                                                 const kest_platform::File* log);

}  // namespace kest_launcher_core
