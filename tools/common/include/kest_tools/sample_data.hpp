#pragma once
// Bytes for generated files: the demo build's assets and the tests' packs.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kest_tools {

// A copy of the bytes of a text.
std::vector<std::uint8_t> bytes_of(std::string_view text);

// `len` bytes of a repeatable pseudo-random pattern chosen by `seed` (an xorshift sequence):
// the same length and seed give the same bytes in every build and on every system.
std::vector<std::uint8_t> pattern_bytes(std::size_t len, std::uint32_t seed);

}  // namespace kest_tools
