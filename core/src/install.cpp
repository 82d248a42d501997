#include "kest_launcher_core/install.hpp"

#include <system_error>

#include "kespack/text.hpp"
#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/log.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"

namespace kest_launcher_core::install {

namespace fs = std::filesystem;
using kest_platform::IoError;

namespace {

constexpr std::string_view LOG_TARGET = "kest_launcher_core::install";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, CoreError> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
  return {};
}

// The file as UTF-8 text, or none for any failure.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!kespack::text::is_utf8(text)) return std::nullopt;
  return text;
}

std::expected<void, CoreError> write(const fs::path& path, std::string_view text) {
  if (auto w = kest_platform::write_file(path, bytes_of(text)); !w) {
    return std::unexpected(CoreError::io(w.error()));
  }
  return {};
}

}  // namespace

fs::path pack_path(const fs::path& dir) { return dir / PACK_FILE; }

fs::path partial_pack_path(const fs::path& dir) { return dir / PARTIAL_PACK_FILE; }

std::optional<InstallState> load_state(const fs::path& dir) {
  auto text = read_text(dir / STATE_FILE);
  if (!text) return std::nullopt;
  auto state = kespack::json::read<InstallState>(*text);
  if (!state) {
    logger(LOG_TARGET)->warn("install.json is unreadable ({}); treating as fresh install",
                             state.error().message());
    return std::nullopt;
  }
  return std::move(*state);
}

std::expected<void, CoreError> save_state(const fs::path& dir, const InstallState& state) {
  if (auto made = fileio::create_dirs(dir); !made) return made;
  const std::string json = kespack::json::write_pretty(state);
  fs::path tmp = dir / STATE_FILE;
  tmp.replace_extension("json.tmp");
  if (auto w = write(tmp, json); !w) return w;
  return move_file(tmp, dir / STATE_FILE);
}

std::optional<PartialState> load_partial(const fs::path& dir) {
  auto text = read_text(dir / PARTIAL_FILE);
  if (!text) return std::nullopt;
  auto state = kespack::json::read<PartialState>(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::expected<void, CoreError> save_partial(const fs::path& dir, const PartialState& state) {
  if (auto made = fileio::create_dirs(dir); !made) return made;
  return write(dir / PARTIAL_FILE, kespack::json::write_compact(state));
}

std::expected<void, CoreError> commit_pack(const fs::path& dir) {
  if (auto moved = move_file(partial_pack_path(dir), pack_path(dir)); !moved) return moved;
  (void)fileio::remove_if_exists(dir / PARTIAL_FILE);
  return {};
}

void remove_partial(const fs::path& dir) {
  (void)fileio::remove_if_exists(partial_pack_path(dir));
  (void)fileio::remove_if_exists(dir / PARTIAL_FILE);
}

std::expected<void, CoreError> replace_file(const fs::path& dir, std::string_view name,
                                            std::span<const std::uint8_t> contents) {
  const fs::path target = dir / kest_platform::path_from_utf8(name);
  const fs::path staged = dir / kest_platform::path_from_utf8(std::string(name) + ".new");
  if (auto w = kest_platform::write_file(staged, contents); !w) {
    return std::unexpected(CoreError::io(w.error()));
  }
  std::error_code ec;
  fs::rename(staged, target, ec);
  if (ec) {
    return std::unexpected(CoreError::install("replacing " + std::string(name) + ": " +
                                              IoError::from_error_code(ec).message() +
                                              " (is the game running?)"));
  }
  return {};
}

}  // namespace kest_launcher_core::install
