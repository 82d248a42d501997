#pragma once
// Per-user protection of small secrets: bytes sealed so that only the current user can turn
// them back. Windows uses DPAPI. Linux keeps a random 256-bit key in the Secret Service (created
// on first use) and seals with XChaCha20-Poly1305; sealed bytes begin with a short header so
// they can be told apart from unprotected content.
//
// Every Secret Service call is bounded by a short time-out: a missing session bus, a missing,
// locked or silent keyring all mean that the key cannot be had right now, which is reported as
// such rather than as an error, so that the caller can choose what to do.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kest_platform/io_error.hpp"

namespace kest_platform {

// Whether the bytes carry the header of sealed data (says nothing about whether they unseal).
bool is_protected(std::span<const std::uint8_t> bytes) noexcept;

struct Protection {
  // The sealed bytes; none when the current user's key cannot be had right now.
  std::optional<std::vector<std::uint8_t>> sealed;
  // Why there is no key, when `sealed` is none.
  std::string unavailable;
};

// Seals the bytes for the current user. Fails only when sealing itself fails; a key that cannot
// be had gives a Protection without sealed bytes. A key is created only in an unlocked keyring
// that definitely holds none, never because a lookup came back empty for another reason.
std::expected<Protection, IoError> protect_for_user(std::span<const std::uint8_t> data);

// Opens sealed bytes. Fails for bytes without the header, when the key cannot be had, and when
// the bytes do not unseal with it (tampered, or sealed under another key). Never creates a key.
std::expected<std::vector<std::uint8_t>, IoError> unprotect_for_user(
    std::span<const std::uint8_t> data);

}  // namespace kest_platform
