/*
 * Builds fixed byte buffers from text, or from a seeded xorshift sequence.
 */
#include "kest_tools/sample_data.hpp"

namespace kest_tools {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> pattern_bytes(std::size_t len, std::uint32_t seed) {
  std::vector<std::uint8_t> out(len);
  // The seed is scrambled into the starting state; each byte is the low byte of the state after
  // one three-shift round.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace kest_tools
