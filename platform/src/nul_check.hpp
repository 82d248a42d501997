#pragma once
// The system reads a path, an argument or an environment entry up to its first NUL and drops
// the rest: the path "/a/b\0c" would name the file "/a/b". Every such text is therefore refused
// before it reaches the system, as InvalidInput.
#include <filesystem>
#include <optional>
#include <string_view>

#include "kest_platform/io_error.hpp"
#include "kest_platform/process.hpp"

namespace kest_platform::detail {

inline bool holds_nul(const std::filesystem::path& path) {
  return path.native().find(std::filesystem::path::value_type{}) !=
         std::filesystem::path::string_type::npos;
}

inline bool text_holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// None when no path holds a NUL, else the error to return.
template <class... Paths>
std::optional<IoError> refuse_nul(const Paths&... paths) {
  if ((holds_nul(paths) || ...)) {
    return IoError::custom(IoKind::InvalidInput, "the path holds a NUL character");
  }
  return std::nullopt;
}

// The same for everything a child is started with.
inline std::optional<IoError> refuse_nul_in(const SpawnOptions& options) {
  if (auto refused = refuse_nul(options.program)) return refused;
  if (options.working_dir) {
    if (auto refused = refuse_nul(*options.working_dir)) return refused;
  }
  for (const auto& arg : options.args) {
    if (text_holds_nul(arg)) {
      return IoError::custom(IoKind::InvalidInput, "an argument holds a NUL character");
    }
  }
  for (const auto& [name, value] : options.env) {
    if (text_holds_nul(name) || text_holds_nul(value)) {
      return IoError::custom(IoKind::InvalidInput, "an environment entry holds a NUL character");
    }
  }
  return std::nullopt;
}

}  // namespace kest_platform::detail
