#include "kest_launcher_lib/config.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "kespack/text.hpp"
#include "kest_launcher_core/token.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/try.hpp"

namespace kest_launcher_lib {

std::string_view default_api_url() {
  return KEST_DEFAULT_API_URL;
}
std::string_view default_cdn_base() {
  return KEST_DEFAULT_CDN_URL;
}

Config Config::defaults() {
  return Config{std::string(default_api_url()), std::string(default_cdn_base()),
                kest_platform::roaming_app_data_dir() / INSTALL_DIR_NAME};
}

namespace {

std::expected<std::string, std::string> written(
    std::expected<std::string, kespack::json::WriteError> text) {
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace

std::expected<Config, std::string> Config::deserialize(std::string_view text) {
  auto config = kespack::json::read<Config>(text);
  if (!config) return std::unexpected(config.error().message());
  return std::move(*config);
}

std::expected<Config, std::string> Config::deserialize(const nlohmann::json& value) {
  // An array of more elements than the record has fields is a wrong length too, in the words
  // of one with fewer.
  using Fields = std::remove_cvref_t<decltype(kespack::json::Describe<Config>::fields)>;
  constexpr std::size_t count = std::tuple_size_v<Fields>;
  if (value.is_array() && value.size() > count) {
    return std::unexpected(kespack::json::invalid_length_message(
        value.size(), kespack::json::Describe<Config>::name, count));
  }
  // The value is read through the same strict reader as the file, from its compact text; the
  // position in that text means nothing to the sender, so the message leaves it out.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto config = kespack::json::read<Config>(text);
  if (!config) {
    const auto& error = config.error();
    std::string message = error.message();
    const std::string suffix = fmt::format(" at line {} column {}", error.line(), error.column());
    if (message.ends_with(suffix)) message.resize(message.size() - suffix.size());
    return std::unexpected(std::move(message));
  }
  return std::move(*config);
}

std::expected<std::string, std::string> Config::serialize_pretty() const {
  return written(kespack::json::try_write_pretty(*this));
}

std::expected<std::string, std::string> Config::serialize_compact() const {
  return written(kespack::json::try_write_compact(*this));
}

std::filesystem::path config_path() {
  return kest_platform::roaming_app_data_dir() / kest_launcher_core::USER_DIR_NAME / CONFIG_FILE;
}

Config load_config() {
  auto bytes = kest_platform::read_file(config_path());
  if (!bytes) return Config::defaults();
  const std::string_view text = kest_platform::as_text(*bytes);
  if (!kespack::text::is_utf8(text)) return Config::defaults();
  auto config = Config::deserialize(text);
  if (!config) return Config::defaults();
  return std::move(*config);
}

std::expected<void, std::string> save_config(const Config& config) {
  const auto path = config_path();
  // The folder is the token's too, and as private as the token makes it.
  if (auto made = kest_platform::create_private_dirs(path.parent_path()); !made) {
    return std::unexpected(made.error().message());
  }
  const std::string text = KEST_TRY(config.serialize_pretty());
  auto file = kest_platform::File::create(path);
  if (!file) return std::unexpected(file.error().message());
  if (auto done = file->write_all(kest_platform::as_bytes(text)); !done) {
    return std::unexpected(done.error().message());
  }
  return {};
}

}  // namespace kest_launcher_lib
