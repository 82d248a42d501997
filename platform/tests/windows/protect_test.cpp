#include "kest_platform/protect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

using kest_platform::is_protected;
using kest_platform::protect_for_user;
using kest_platform::unprotect_for_user;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

TEST(Dpapi, SealsAndOpensForTheSameUser) {
  // Not the empty secret: wine's DPAPI refuses to seal nothing.
  for (const std::string_view secret : {"refresh-token-abc.123", "\xC3\xA9t\xC3\xA9"}) {
    auto sealed = protect_for_user(bytes(secret));
    ASSERT_TRUE(sealed) << sealed.error().message();
    ASSERT_TRUE(sealed->sealed) << sealed->unavailable;  // the system keeps the key
    EXPECT_TRUE(is_protected(*sealed->sealed));
    EXPECT_EQ(
        std::search(sealed->sealed->begin(), sealed->sealed->end(), secret.begin(), secret.end()),
        sealed->sealed->end());  // the secret is not in the blob in the clear
    auto opened = unprotect_for_user(*sealed->sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, bytes(secret));
  }
}

TEST(Dpapi, TamperedPlainAndTruncatedBytesDoNotOpen) {
  auto sealed = protect_for_user(bytes("refresh-token-abc.123"));
  ASSERT_TRUE(sealed && sealed->sealed);
  const std::vector<std::uint8_t> blob = *sealed->sealed;
  // A byte of the encrypted data, and the last byte of the signature that closes the blob.
  for (const std::size_t at : {blob.size() - 40, blob.size() - 1}) {
    std::vector<std::uint8_t> tampered = blob;
    tampered[at] ^= 0x01;
    EXPECT_FALSE(unprotect_for_user(tampered)) << "byte " << at;
  }
  std::vector<std::uint8_t> truncated(blob.begin(), blob.end() - 8);
  EXPECT_FALSE(unprotect_for_user(truncated));
  const auto plain = bytes("refresh-token-abc.123");
  EXPECT_FALSE(is_protected(plain));
  auto not_sealed = unprotect_for_user(plain);
  ASSERT_FALSE(not_sealed);
  EXPECT_EQ(not_sealed.error().kind(), kest_platform::IoKind::InvalidData);
}
