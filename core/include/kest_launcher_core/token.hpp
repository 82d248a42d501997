#pragma once
// The refresh-token file "refresh.token" in the per-user folder: the only sign-in state of the
// launcher. The token is stored protected for the current user; a file that holds the token as
// plain text is still read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kest_launcher_core/error.hpp"

namespace kest_launcher_core {

// The per-user folder's name inside the roaming application-data folder.
inline constexpr const char* USER_DIR_NAME = "kestrelune-launcher";

// The roaming application-data folder (or "."), then "kestrelune-launcher", then
// "refresh.token". Nothing is created or checked.
std::filesystem::path refresh_token_path();

// Stores the token protected for the current user, replacing the file whole (written to a new
// file of mode 0600 and renamed into place; missing folders are created accessible to the user
// only). When the user's key cannot be had, the token is stored as plain text in the same
// private file and a warning says so.
std::expected<void, CoreError> save_refresh_token(const std::filesystem::path& path,
                                                  std::string_view token);

// The stored token, trimmed of white space; none when the file is missing or unreadable, when
// protected content does not unseal, when the content is not UTF-8, or when nothing but white
// space remains. Never changes or removes the file.
std::optional<std::string> load_refresh_token(const std::filesystem::path& path);

}  // namespace kest_launcher_core
