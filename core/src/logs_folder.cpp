#include "kest_launcher_core/logs_folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "kespack/json.hpp"
#include "kespack/text.hpp"
#include "kest_launcher_core/fileio.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/process.hpp"
#include "kest_platform/try.hpp"

template <>
struct kespack::json::Describe<kest_launcher_core::logs::LogFile> {
  using T = kest_launcher_core::logs::LogFile;
  static constexpr std::string_view name = "LogFile";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("len", &T::len),
                                            field("modified_unix", &T::modified_unix)};
};

namespace kest_launcher_core::logs {

namespace {

using kest_platform::File;
using kest_platform::IoError;

// Logs are regular files directly in the logs folder: a link is not followed (it would read or
// append to a file elsewhere), and a device or a pipe is refused rather than read or waited on.
constexpr kest_platform::OpenOptions READ_LOG = fileio::READ_REGULAR;
constexpr kest_platform::OpenOptions APPEND_LOG{
    .append = true, .create = true, .no_follow = true, .regular_only = true};
constexpr kest_platform::OpenOptions APPEND_EXISTING_LOG{
    .append = true, .no_follow = true, .regular_only = true};

std::expected<File, CoreError> open_log(const std::filesystem::path& path,
                                        const kest_platform::OpenOptions& options) {
  auto file = File::open(path, options);
  if (!file) return std::unexpected(CoreError::io(file.error()));
  return std::move(*file);
}

// The logs folder is a folder of the install itself. A link standing in its place would take
// the logs to another folder, and clearing would delete there, so it is refused like anything
// else that is not a folder. A missing folder passes: whoever needs it creates it or fails.
std::expected<void, CoreError> check_folder(const std::filesystem::path& dir) {
  auto kind = kest_platform::entry_kind(dir);
  if (!kind) return std::unexpected(CoreError::io(kind.error()));
  if (*kind == kest_platform::EntryKind::Folder || *kind == kest_platform::EntryKind::Missing) {
    return {};
  }
  if (*kind == kest_platform::EntryKind::Link) {
    return std::unexpected(CoreError::io(IoError::custom(
        kest_platform::IoKind::InvalidInput,
        fmt::format("{}: is a link, and logs are kept only in a folder of the install",
                    kest_platform::utf8_of(dir)))));
  }
  return std::unexpected(CoreError::io(IoError::from_errno(ENOTDIR)));
}

// The folder as the opening operations need it: created when missing, and a real folder.
std::expected<void, CoreError> make_folder(const std::filesystem::path& dir) {
  KEST_TRY(check_folder(dir));
  KEST_TRY(fileio::create_dirs(dir));
  return check_folder(dir);
}

bool ends_with_log(std::string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".log";
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void delete_listed(const std::filesystem::path& dir, const LogFile& entry) {
  auto path = resolve_log_name(dir, entry.name);
  if (!path) return;
  (void)kest_platform::remove_file(*path);
}

}  // namespace

std::string to_json(const LogFile& file) {
  return kespack::json::write_compact(file);
}

std::string to_json(std::span<const LogFile> files) {
  return kespack::json::write_compact(std::vector<LogFile>(files.begin(), files.end()));
}

std::filesystem::path logs_dir(const std::filesystem::path& install_dir) {
  return install_dir / LOGS_FOLDER;
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  return utc_stamp(std::chrono::floor<std::chrono::seconds>(when));
}

std::string utc_stamp(std::chrono::sys_seconds when) {
  const auto since_epoch = when.time_since_epoch().count();
  const std::uint64_t secs = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  // Days to civil date, proleptic Gregorian, years counted from 1 March.
  const std::uint64_t days = secs / 86400;
  const std::uint64_t s = secs % 86400;
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", year, month, day, s / 3600,
                     (s % 3600) / 60, s % 60);
}

std::expected<File, CoreError> open_launcher_log(const std::filesystem::path& dir) {
  KEST_TRY(make_folder(dir));
  const auto path = dir / LAUNCHER_LOG;
  std::error_code ec;
  const auto kind = kest_platform::entry_kind(path);
  const bool regular = kind && *kind == kest_platform::EntryKind::File;
  const auto size = regular ? std::filesystem::file_size(path, ec) : 0;
  if (!ec && size > LAUNCHER_LOG_LIMIT) (void)kest_platform::remove_file(path);
  return open_log(path, APPEND_LOG);
}

std::expected<GameLog, CoreError> create_game_log(const std::filesystem::path& dir,
                                                  const std::optional<std::string>& build) {
  return create_game_log(dir, build, [] { return std::chrono::system_clock::now(); });
}

std::expected<GameLog, CoreError> create_game_log(const std::filesystem::path& dir,
                                                  const std::optional<std::string>& build,
                                                  const Clock& clock) {
  KEST_TRY(make_folder(dir));
  std::string name = fmt::format("game-{}.log", utc_stamp(clock()));
  File file = KEST_TRY(open_log(dir / kest_platform::path_from_utf8(name), APPEND_LOG));
  const std::string banner =
      fmt::format("=== Orvo \xC2\xB7 build {} \xC2\xB7 {} \xC2\xB7 {} ===\n",
                  build ? *build : std::string("unknown"), PLATFORM_KEY, utc_stamp(clock()));
  auto written = file.write_all(kest_platform::as_bytes(banner));
  if (!written) {
    file.close();
    return std::unexpected(CoreError::io(written.error()));
  }
  return GameLog{std::move(name), std::move(file)};
}

std::expected<File, CoreError> append_to_log(const std::filesystem::path& dir,
                                             std::string_view name) {
  const std::filesystem::path path = KEST_TRY(resolve_log_name(dir, name));
  KEST_TRY(check_folder(dir));
  return open_log(path, APPEND_EXISTING_LOG);
}

std::vector<LogFile> list_logs(const std::filesystem::path& dir) {
  if (!check_folder(dir)) return {};
  auto entries = kest_platform::list_dir(dir);
  if (!entries) return {};
  std::vector<LogFile> out;
  for (const auto& entry : *entries) {
    std::string name = kespack::text::utf8_lossy(kest_platform::utf8_of(entry.name));
    if (!ends_with_log(name)) continue;
    out.push_back(LogFile{
        .name = std::move(name),
        .len = entry.len,
        .modified_unix =
            entry.modified_unix < 0 ? 0 : static_cast<std::uint64_t>(entry.modified_unix),
    });
  }
  std::stable_sort(out.begin(), out.end(), [](const LogFile& a, const LogFile& b) {
    if (a.modified_unix != b.modified_unix) return a.modified_unix > b.modified_unix;
    return a.name < b.name;
  });
  return out;
}

std::expected<std::filesystem::path, CoreError> resolve_log_name(const std::filesystem::path& dir,
                                                                 std::string_view name) {
  const auto refuse = [name] {
    return std::unexpected(CoreError::install(fmt::format("not a log name: {}", name)));
  };
  if (name.empty()) return refuse();
  if (name.find_first_of("/\\") != std::string_view::npos) return refuse();
  if (name.find("..") != std::string_view::npos) return refuse();
  // A NUL would cut the name short when it reaches the system, naming another file.
  if (name.find('\0') != std::string_view::npos) return refuse();
  // A drive prefix ("C:", "C:x") is not a plain file name on the target system.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return refuse();
  const std::filesystem::path p = kest_platform::path_from_utf8(name);
  if (p.has_root_path() || name == "." || std::distance(p.begin(), p.end()) != 1) {
    return refuse();
  }
  return dir / p;
}

std::expected<std::string, CoreError> read_log(const std::filesystem::path& dir,
                                               std::string_view name, std::uint64_t max_bytes) {
  const std::filesystem::path path = KEST_TRY(resolve_log_name(dir, name));
  KEST_TRY(check_folder(dir));
  const File file = KEST_TRY(open_log(path, READ_LOG));
  auto size = file.length();
  if (!size) return std::unexpected(CoreError::io(size.error()));
  const std::uint64_t start = *size > max_bytes ? *size - max_bytes : 0;

  // One buffer sized for the window; what was appended since the size was taken is read too,
  // but never more than the tail asked for.
  std::string bytes(static_cast<std::size_t>(*size - start), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      const std::uint64_t room = max_bytes - bytes.size();
      if (room == 0) break;
      bytes.resize(bytes.size() + static_cast<std::size_t>(std::min<std::uint64_t>(
                                      room, std::max<std::size_t>(4096, got / 2))));
    }
    auto n = file.read_at({reinterpret_cast<std::uint8_t*>(bytes.data()) + got, bytes.size() - got},
                          start + got);
    if (!n) {
      if (n.error().kind() == kest_platform::IoKind::Interrupted) continue;
      return std::unexpected(CoreError::io(n.error()));
    }
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);

  std::string text = kespack::text::utf8_lossy(bytes);
  if (*size <= max_bytes) return text;
  const auto lf = text.find('\n');
  if (lf == std::string::npos) return text;
  return fmt::format("[\xE2\x80\xA6 {} earlier bytes not shown \xE2\x80\xA6]\n", start) +
         text.substr(lf + 1);
}

void clear_logs(const std::filesystem::path& dir) {
  for (const auto& entry : list_logs(dir)) {
    if (entry.name == LAUNCHER_LOG) continue;
    delete_listed(dir, entry);
  }
}

void prune_game_logs(const std::filesystem::path& dir, std::size_t keep) {
  auto listed = list_logs(dir);
  std::erase_if(listed, [](const LogFile& f) { return f.name == LAUNCHER_LOG; });
  for (std::size_t i = keep; i < listed.size(); ++i) delete_listed(dir, listed[i]);
}

std::expected<void, CoreError> open_logs_dir(const std::filesystem::path& dir) {
  KEST_TRY(make_folder(dir));
  // The viewer takes a web address as readily as a folder: it is given the folder's absolute
  // path, so that an install folder named like an address ("https://host/x") opens as a folder.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
  auto started = kest_platform::start_detached_process(kest_platform::FILE_VIEWER,
                                                       {kest_platform::utf8_of(absolute)});
  if (!started) {
    return std::unexpected(CoreError::install(
        fmt::format("{}: {}", kest_platform::FILE_VIEWER, started.error().message())));
  }
  return {};
}

}  // namespace kest_launcher_core::logs
