/*
 * Computes BLAKE3 digests of byte spans. blake3_of hashes one span in a single call. A Blake3
 * object keeps a library hasher in a heap-allocated State and takes any number of update calls,
 * which are hashed in call order. finalize only reads that hasher, so more updates may follow it.
 */
#include "kest_platform/blake3.hpp"

#include <blake3.h>

namespace kest_platform {

struct Blake3::State {
  blake3_hasher hasher;
};

Digest blake3_of(std::span<const std::uint8_t> bytes) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Blake3::Blake3() : state_(std::make_unique<State>()) {
  blake3_hasher_init(&state_->hasher);
}

Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;
Blake3::~Blake3() = default;

void Blake3::update(std::span<const std::uint8_t> bytes) noexcept {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

Digest Blake3::finalize() const noexcept {
  Digest out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

}  // namespace kest_platform
