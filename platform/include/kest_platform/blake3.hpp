#pragma once
// BLAKE3-256, the one digest of packs, manifests and binaries: a one-shot function and an
// incremental hasher, shared by the pack library, the core and the tools.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kest_platform {

using Digest = std::array<std::uint8_t, 32>;

// The unkeyed BLAKE3-256 digest of the bytes.
Digest blake3_of(std::span<const std::uint8_t> bytes) noexcept;

// An unkeyed BLAKE3-256 digest over bytes given piece by piece.
class Blake3 {
 public:
  Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  ~Blake3();

  void update(std::span<const std::uint8_t> bytes) noexcept;
  // The digest of everything given so far; more bytes may follow.
  Digest finalize() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kest_platform
