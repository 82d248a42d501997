// Windows per-user protection: DPAPI for the current user, without extra entropy and without any
// user interface. The sealed bytes are the blob exactly as the system returns it; the system
// keeps the key, so a key is always available.
#include "kest_platform/protect.hpp"

// <windows.h> comes first.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <algorithm>
#include <array>

namespace kest_platform {

namespace {

// A DPAPI blob begins with its version (1) and its provider's 16-byte identifier, then its master
// key's version (1) and identifier. The identifiers differ between implementations (wine writes
// its own), the two version words do not; a text never holds these NUL bytes.
constexpr std::array<std::uint8_t, 4> VERSION_1{0x01, 0x00, 0x00, 0x00};
constexpr std::size_t MIN_BLOB = 4 + 16 + 4 + 16;

DATA_BLOB blob_of(std::span<const std::uint8_t> data) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(data.size());
  blob.pbData = const_cast<BYTE*>(data.data());  // NOLINT: the API takes input as non-const
  return blob;
}

std::vector<std::uint8_t> take(DATA_BLOB& out) {
  std::vector<std::uint8_t> bytes(out.pbData, out.pbData + out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

}  // namespace

bool is_protected(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= MIN_BLOB &&
         std::equal(VERSION_1.begin(), VERSION_1.end(), bytes.begin()) &&
         std::equal(VERSION_1.begin(), VERSION_1.end(), bytes.begin() + 20);
}

std::expected<Protection, IoError> protect_for_user(std::span<const std::uint8_t> data) {
  DATA_BLOB in = blob_of(data);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::unexpected(IoError::last_os_error());
  }
  return Protection{take(out), {}};
}

std::expected<std::vector<std::uint8_t>, IoError> unprotect_for_user(
    std::span<const std::uint8_t> data) {
  if (!is_protected(data)) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "not protected data"));
  }
  DATA_BLOB in = blob_of(data);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "the protected data does not unseal"));
  }
  return take(out);
}

}  // namespace kest_platform
