// The shared BLAKE3 helpers: the known digest of no bytes, and pieces hashing like the whole.
#include "kest_platform/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

// Each byte becomes two lowercase digits, high nibble first: 0x3A gives '3' from 0x3A >> 4 and 'a'
// from 0x3A & 0xF.
std::string hex(const kest_platform::Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

TEST(Blake3, EmptyInputHasTheKnownDigest) {
  const std::string empty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  // The one-shot function and a fresh hasher that was never updated must both give the same
  // digest.
  EXPECT_EQ(hex(kest_platform::blake3_of({})), empty);
  EXPECT_EQ(hex(kest_platform::Blake3().finalize()), empty);
}

TEST(Blake3, PiecesHashLikeTheWhole) {
  std::vector<std::uint8_t> bytes(5000);
  // The index times 7 is cut to 8 bits, so the bytes repeat in a mixed pattern (index 37 gives
  // 259, stored as 3) rather than all being equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::span<const std::uint8_t> all(bytes);
  kest_platform::Blake3 hasher;
  hasher.update(all.first(1));
  const auto first = hasher.finalize();  // finalizing does not end the hasher
  // The pieces of 1, 2047 and 2952 bytes put a boundary at byte 2048, two BLAKE3 chunks of 1024
  // bytes, so updates split mid-chunk must join up.
  hasher.update(all.subspan(1, 2047));
  hasher.update(all.subspan(2048));
  EXPECT_EQ(first, kest_platform::blake3_of(all.first(1)));
  EXPECT_EQ(hasher.finalize(), kest_platform::blake3_of(all));
  // Dropping only the last byte must change the digest.
  EXPECT_NE(hasher.finalize(), kest_platform::blake3_of(all.first(4999)));
}

}  // namespace
