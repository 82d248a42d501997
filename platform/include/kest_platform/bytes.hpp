#pragma once
// A text seen as its bytes, and bytes seen as text: the same memory, not copied and not checked
// (the text need not be UTF-8). The view is valid while the memory it looks at is.

#include <cstdint>
#include <span>
#include <string_view>

namespace kest_platform {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};  // NOLINT
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};  // NOLINT
}

}  // namespace kest_platform
