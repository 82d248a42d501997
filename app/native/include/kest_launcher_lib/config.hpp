#pragma once
// The launcher's three settings and their file "config.json" in the per-user folder.
//
// Nothing is validated or normalised: any text is accepted (the empty text included) and each
// user of a value deals with it. A `Config` is a plain value, copied and replaced whole.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "kespack/json.hpp"
#include "kest_shell/shell.hpp"

namespace kest_launcher_lib {

// The built-in base URLs (deployment settings chosen at build time).
std::string_view default_api_url();
std::string_view default_cdn_base();

inline constexpr const char* CONFIG_FILE = "config.json";
// The default install folder's name inside the roaming application-data folder.
inline constexpr const char* INSTALL_DIR_NAME = "kestrelune";

struct Config {
  std::string api_url;
  std::string cdn_base;
  std::filesystem::path install_dir;

  // The built-in URLs and "kestrelune" in the roaming application-data folder (looked up now).
  static Config defaults();

  // From the whole text: one JSON object (the three keys required, others skipped, none twice)
  // or an array of the three strings in field order, with nothing but JSON white space around
  // it. The error is the JSON reader's message.
  static std::expected<Config, std::string> deserialize(std::string_view text);
  // From a JSON object value or a JSON array value (the page's `config` argument); any other
  // kind of value is refused with the expectation "struct Config".
  static std::expected<Config, std::string> deserialize(const nlohmann::json& value);

  // Two-space indentation, one key per line, no newline after the closing brace ("config.json").
  std::expected<std::string, std::string> serialize_pretty() const;
  // No whitespace at all (the `config` member of a status).
  std::expected<std::string, std::string> serialize_compact() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The roaming application-data folder (or "."), "kestrelune-launcher", "config.json"; looked
// up afresh on every call.
std::filesystem::path config_path();

// The settings for start-up: the file's content when it reads whole, else the defaults. Never
// fails, reports nothing and writes nothing.
Config load_config();

// Writes the pretty form as the whole content of `config_path()`, creating its folder first and
// replacing the file in place. The error is the operating system's text alone.
std::expected<void, std::string> save_config(const Config& config);

}  // namespace kest_launcher_lib

template <>
struct kespack::json::Describe<kest_launcher_lib::Config> {
  using T = kest_launcher_lib::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields =
      std::tuple{field("api_url", &T::api_url), field("cdn_base", &T::cdn_base),
                 field("install_dir", &T::install_dir)};
};

// The `config` argument of `save_settings`.
template <>
struct kest_shell::ArgReader<kest_launcher_lib::Config> {
  static std::expected<kest_launcher_lib::Config, std::string> read(const nlohmann::json& value) {
    return kest_launcher_lib::Config::deserialize(value);
  }
};
