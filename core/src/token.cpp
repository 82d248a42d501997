#include "kest_launcher_core/token.hpp"

#include <fmt/format.h>

#include <random>
#include <vector>

#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/protect.hpp"

namespace kest_launcher_core {

namespace {

constexpr const char* TOKEN_FILE = "refresh.token";

// Writes the bytes to a fresh file of mode 0600 beside the target, then renames it over the
// target, so that the token never sits in a file that others can read, not even for a moment.
std::expected<void, CoreError> write_private(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes) {
  if (path.has_parent_path()) {
    if (auto made = kest_platform::create_private_dirs(path.parent_path()); !made) {
      return std::unexpected(CoreError::io(made.error()));
    }
  }
  std::random_device random;
  const auto tmp =
      std::filesystem::path(path).concat(fmt::format(".tmp-{:08x}{:08x}", random(), random()));
  auto file = kest_platform::File::open(tmp, {.write = true, .create_new = true, .mode = 0600});
  if (!file) return std::unexpected(CoreError::io(file.error()));
  auto written = file->write_all(bytes);
  if (written) written = file->sync_all();
  file->close();
  if (written) {
    written = kest_platform::rename_replacing(tmp, path);
    if (written) return {};
  }
  (void)kest_platform::remove_file(tmp);
  return std::unexpected(CoreError::io(written.error()));
}

}  // namespace

std::filesystem::path refresh_token_path() {
  return kest_platform::roaming_app_data_dir() / USER_DIR_NAME / TOKEN_FILE;
}

std::expected<void, CoreError> save_refresh_token(const std::filesystem::path& path,
                                                  std::string_view token) {
  auto protection = kest_platform::protect_for_user(kest_platform::as_bytes(token));
  if (!protection) return std::unexpected(CoreError::io(protection.error()));
  if (protection->sealed) return write_private(path, *protection->sealed);
  logger("kest_launcher_core")
      ->warn("the refresh token is stored unencrypted ({}): {}", protection->unavailable,
             kest_platform::utf8_of(path));
  return write_private(path, kest_platform::as_bytes(token));
}

std::optional<std::string> load_refresh_token(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> content;
  if (kest_platform::is_protected(*bytes)) {
    // Sealed content that does not open gives no token; it is never taken as plain text.
    auto opened = kest_platform::unprotect_for_user(*bytes);
    if (!opened) {
      logger("kest_launcher_core")
          ->warn("the stored refresh token cannot be unsealed: {}", opened.error().message());
      return std::nullopt;
    }
    content = std::move(*opened);
  } else {
    content = std::move(*bytes);
  }
  return fileio::trimmed_text(content);
}

}  // namespace kest_launcher_core
