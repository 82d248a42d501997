#pragma once
// The logs folder "logs" under the install folder: the launcher's own "launcher.log" and one
// "game-{stamp}.log" per launch. No state is kept: every operation takes the folder and works on
// the file system directly. Every file opened here shares reading, writing and deleting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kest_launcher_core/error.hpp"
#include "kest_platform/file.hpp"

namespace kest_launcher_core::logs {

// The logs folder's name in the install folder.
inline constexpr std::string_view LOGS_FOLDER = "logs";
inline constexpr const char* LAUNCHER_LOG = "launcher.log";
// A larger "launcher.log" is started afresh when it is opened; one of exactly this size is kept.
inline constexpr std::uint64_t LAUNCHER_LOG_LIMIT = 2097152;
// The platform key named in the banner.
inline constexpr const char* PLATFORM_KEY = "windows-x86_64";

struct LogFile {
  std::string name;                 // file name as UTF-8 (unconvertible characters as U+FFFD)
  std::uint64_t len = 0;            // size as the folder listing reports it
  std::uint64_t modified_unix = 0;  // last write, whole seconds since 1970; 0 before 1970

  friend bool operator==(const LogFile&, const LogFile&) = default;
};

// {"name":…,"len":…,"modified_unix":…}, compact.
std::string to_json(const LogFile& file);
// A JSON array of those objects, in the list's order.
std::string to_json(std::span<const LogFile> files);

struct GameLog {
  std::string name;  // the file name alone
  kest_platform::File file;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The install folder joined with "logs"; touches nothing.
std::filesystem::path logs_dir(const std::filesystem::path& install_dir);

// The UTC stamp "YYYY-MM-DD-HHMMSS" of a clock reading (fraction dropped); a reading before
// 1970 counts as 1970.
std::string utc_stamp(std::chrono::sys_seconds when);
std::string utc_stamp(std::chrono::system_clock::time_point when);

// Opens "launcher.log" for appending (created when missing), first deleting it when it is larger
// than LAUNCHER_LOG_LIMIT. Creates the folder.
std::expected<kest_platform::File, CoreError> open_launcher_log(const std::filesystem::path& dir);

// Creates (or, within the same second, reopens) "game-{stamp}.log" for appending and writes its
// banner line "=== Orvo · build {} · windows-x86_64 · {} ===". The name's stamp and the banner's
// stamp come from two clock readings, so the banner's may be a second later.
std::expected<GameLog, CoreError> create_game_log(const std::filesystem::path& dir,
                                                  const std::optional<std::string>& build);
std::expected<GameLog, CoreError> create_game_log(const std::filesystem::path& dir,
                                                  const std::optional<std::string>& build,
                                                  const Clock& clock);

// Opens the log `name` of the folder for appending, as the logs are opened when created, but
// only when it exists: it is not created again.
std::expected<kest_platform::File, CoreError> append_to_log(const std::filesystem::path& dir,
                                                            std::string_view name);

// Every entry whose name ends in ".log" (byte-wise), newest first, equal times by name. Uses only
// what the folder listing reports; a folder that cannot be listed gives an empty list.
std::vector<LogFile> list_logs(const std::filesystem::path& dir);

// The folder joined with the name, when the name is one plain file name; otherwise Install
// "not a log name: {}".
std::expected<std::filesystem::path, CoreError> resolve_log_name(const std::filesystem::path& dir,
                                                                 std::string_view name);

// The last `max_bytes` bytes of the log as text (invalid UTF-8 as U+FFFD). A shortened tail drops
// its partial first line and begins with "[… {} earlier bytes not shown …]".
std::expected<std::string, CoreError> read_log(const std::filesystem::path& dir,
                                               std::string_view name, std::uint64_t max_bytes);

// Deletes every listed log except "launcher.log"; failures leave the entry in place.
void clear_logs(const std::filesystem::path& dir);

// Deletes all listed logs but "launcher.log" and the newest `keep`; failures are ignored.
void prune_game_logs(const std::filesystem::path& dir, std::size_t keep);

// Creates the folder and shows it in the system's file viewer, without waiting for the viewer.
std::expected<void, CoreError> open_logs_dir(const std::filesystem::path& dir);

}  // namespace kest_launcher_core::logs
