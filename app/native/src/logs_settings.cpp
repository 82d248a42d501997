// The Logs panel's commands, always on the logs folder of the current settings, and
// save_settings.

#include <utility>

#include "command_bodies.hpp"
#include "kest_platform/try.hpp"

namespace kest_launcher_lib::commands {

namespace logs = kest_launcher_core::logs;

std::vector<logs::LogFile> list_logs(const LauncherState& state) {
  return logs::list_logs(state.logs_dir());
}

Answer<std::string> read_log(const LauncherState& state, const std::string& name,
                             std::optional<std::uint64_t> max_bytes) {
  auto text = logs::read_log(state.logs_dir(), name, max_bytes.value_or(DEFAULT_TAIL_BYTES));
  if (!text) return std::unexpected(text.error().display());
  return std::move(*text);
}

std::vector<logs::LogFile> clear_logs(const LauncherState& state) {
  const auto dir = state.logs_dir();
  logs::clear_logs(dir);
  return logs::list_logs(dir);
}

std::string logs_dir(const LauncherState& state) {
  return state.logs_dir().string();
}

Answer<void> open_logs_dir(const LauncherState& state) {
  if (auto opened = logs::open_logs_dir(state.logs_dir()); !opened) {
    return std::unexpected(opened.error().display());
  }
  return {};
}

Answer<Status> save_settings(LauncherState& state, Config config) {
  // Memory first: from here on every command uses the new settings, even when the file cannot
  // be written.
  state.replace_config(config);
  KEST_TRY(save_config(config));
  return current_status(state);
}

}  // namespace kest_launcher_lib::commands
