#pragma once
// The launcher's process-wide logger: which records are written (the filter from KEST_LOG),
// whether the level is coloured (KEST_LOG_STYLE), where records go ("launcher.log" or standard
// error) and how a record looks:
//
//   [2026-03-09T14:05:07Z INFO kest_launcher_lib] game exited (Some(0)) after 12s; log …
//       further lines of a multi-line message indented by four spaces
//
// Every target's logger (kest_launcher_core::logger) forwards to the one installed here.

#include <spdlog/common.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest_launcher_lib::logging {

// The colouring variable; the filter variable is kest_launcher_core::LOG_FILTER_VAR.
inline constexpr const char* LOG_STYLE_VAR = "KEST_LOG_STYLE";
inline constexpr const char* DEFAULT_FILTER = "info";

// Comma-separated items: `level` (every target), `target=level`, or `target` alone (every level
// of that target). A target covers itself and its sub-targets ("a" covers "a::b"); the longest
// matching target decides. Levels: trace, debug, info, warn, error, off, in any case. ASCII
// white space around an item, a target or a level is left out. Items that cannot be read are
// ignored. Targets that no item covers are written at `level` when one was given, else from
// error up.
class Filter {
 public:
  static Filter parse(std::string_view items);
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;
  // The most detailed level any target may write (records below it are never formatted).
  spdlog::level::level_enum most_detailed() const;

 private:
  spdlog::level::level_enum fallback_ = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

enum class Style { Never, Always, Auto };
// "never", "always"; any other value or none is automatic (colour on a terminal only).
Style style_from(std::optional<std::string_view> value);

// One record as written, line feed included.
std::string format_record(std::chrono::system_clock::time_point when,
                          spdlog::level::level_enum level, std::string_view target,
                          std::string_view message, bool colour);

// Start-up's logging steps: reads both variables, opens "launcher.log" in the logs folder of
// `install_dir` (or, when that fails, writes "could not open the launcher log: {}" to standard
// error and logs there), and installs the logger process-wide.
void init_logging(const std::filesystem::path& install_dir);

}  // namespace kest_launcher_lib::logging
