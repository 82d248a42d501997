/*
 * Turns an install folder into a launch plan for the game and starts it. launch_spec makes the
 * folder absolute, checks that the program and game.kesp are regular files there, and fills in the
 * environment and the "--pack" argument. command_line renders that plan as one line of text.
 * spawn_game runs it from the program's folder, optionally sending its output to a log.
 */
#include "kest_launcher_core/launch.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "kest_platform/paths.hpp"

namespace kest_launcher_core {

namespace {

bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // Any error reads as "not a regular file", so an unreadable path is reported as not installed.
  return std::filesystem::is_regular_file(path, ec);  // follows links
}

}  // namespace

std::expected<LaunchSpec, CoreError> launch_spec(const std::filesystem::path& install_dir,
                                                 std::string_view exe_name,
                                                 const std::optional<std::string>& session_token) {
  // The game runs in the install folder, so a relative pack path would not name the pack there.
  std::filesystem::path install = install_dir;
  if (install.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(install, ec);
    // If the absolute form cannot be taken, the relative path is used as given.
    if (!ec) install = std::move(absolute);
  }
  LaunchSpec spec;
  spec.program = install / kest_platform::path_from_utf8(exe_name);
  if (!regular_file_exists(spec.program)) {
    return std::unexpected(CoreError::install(fmt::format(
        "{} is not installed \xE2\x80\x94 update first", kest_platform::utf8_of(spec.program))));
  }
  const auto pack = install / "game.kesp";
  if (!regular_file_exists(pack)) {
    return std::unexpected(CoreError::install("no game.kesp in the install"));
  }
  if (session_token) spec.envs.emplace_back(SESSION_VAR, *session_token);
  // The filter defaults to "info" only when the launcher's own environment has no value for it.
  if (std::getenv(LOG_FILTER_VAR) == nullptr) spec.envs.emplace_back(LOG_FILTER_VAR, "info");
  spec.args = {"--pack", kest_platform::utf8_of(pack)};
  return spec;
}

// Program and arguments joined by single spaces as they stand, e.g. "/g/orvo --pack /g/game.kesp".
std::string command_line(const LaunchSpec& spec) {
  std::string line = kest_platform::utf8_of(spec.program);
  for (const auto& arg : spec.args) {
    line.push_back(' ');
    line.append(arg);
  }
  return line;
}

std::expected<GameProcess, CoreError> spawn_game(const LaunchSpec& spec,
                                                 const kest_platform::File* log) {
  kest_platform::SpawnOptions options;
  options.program = spec.program;
  options.args = spec.args;
  options.env = spec.envs;
  if (spec.program.has_parent_path()) options.working_dir = spec.program.parent_path();
  // With a log, stdin reads nothing and stdout and stderr share the one log file.
  if (log != nullptr) {
    options.in = kest_platform::Stdio::null();
    options.out = kest_platform::Stdio::to(*log);
    options.err = kest_platform::Stdio::to(*log);
  }
  auto child = kest_platform::spawn(options);
  if (!child) return std::unexpected(CoreError::io(child.error()));
  return std::move(*child);
}

}  // namespace kest_launcher_core
