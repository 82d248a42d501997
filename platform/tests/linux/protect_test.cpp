#include "kest_platform/protect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "support/keyring_session.hpp"
#include "support/scratch_dir.hpp"

using kest_platform::is_protected;
using kest_platform::protect_for_user;
using kest_platform::unprotect_for_user;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

bool contains(const std::vector<std::uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The keyring is shared by the whole process; the test that locks it comes last.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    keyring_ = kest_test::shared_keyring(why);
    ASSERT_TRUE(keyring_) << why;
  }
  kest_test::KeyringSession* keyring_ = nullptr;
};

}  // namespace

TEST_F(KeyringTest, SealsAndOpensForTheSameUser) {
  const std::string secret = "rt_0123456789abcdef-secret";
  auto first = protect_for_user(bytes(secret));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->sealed) << first->unavailable;
  EXPECT_TRUE(is_protected(*first->sealed));
  EXPECT_FALSE(contains(*first->sealed, secret));

  // The key made by the first use is found again; every seal has its own nonce.
  auto second = protect_for_user(bytes(secret));
  ASSERT_TRUE(second && second->sealed);
  EXPECT_NE(*first->sealed, *second->sealed);
  for (const auto* sealed : {&*first->sealed, &*second->sealed}) {
    auto opened = unprotect_for_user(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, bytes(secret));
  }
  auto empty = protect_for_user({});
  ASSERT_TRUE(empty && empty->sealed);
  EXPECT_EQ(unprotect_for_user(*empty->sealed).value_or(bytes("x")), bytes(""));
}

TEST_F(KeyringTest, TamperedOrForeignBytesDoNotOpen) {
  auto sealed = protect_for_user(bytes("token"));
  ASSERT_TRUE(sealed && sealed->sealed);
  const auto good = *sealed->sealed;
  // Every byte after the header is covered: nonce, ciphertext and tag.
  for (std::size_t i = 4; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(unprotect_for_user(bad)) << "flipped byte " << i;
  }
  auto truncated = good;
  truncated.pop_back();
  EXPECT_FALSE(unprotect_for_user(truncated));
  EXPECT_FALSE(unprotect_for_user(bytes("plain token")));
  EXPECT_FALSE(is_protected(bytes("plain token")));
  EXPECT_FALSE(is_protected(std::vector<std::uint8_t>{0xFF, 'K', 'P'}));
}

TEST_F(KeyringTest, SilentKeyringTimesOut) {
  keyring_->freeze();  // owns its bus name, answers nothing
  const auto start = std::chrono::steady_clock::now();
  auto result = protect_for_user(bytes("token"));
  const auto waited = std::chrono::steady_clock::now() - start;
  keyring_->thaw();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->sealed);
  EXPECT_NE(result->unavailable.find("in time"), std::string::npos) << result->unavailable;
  // Bounded by our own time-out, not the bus's 25 s default per call.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST(ProtectWithoutBus, NoSessionBusMeansNoKey) {
  kest_test::ScratchDir runtime;
  kest_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  kest_test::ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());
  auto result = protect_for_user(bytes("token"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->sealed);
  EXPECT_EQ(result->unavailable, "no session bus");
  std::vector<std::uint8_t> sealed_looking{0xFF, 'K', 'P', 0x01};
  sealed_looking.resize(64, 0);
  EXPECT_FALSE(unprotect_for_user(sealed_looking));
}

TEST_F(KeyringTest, LockedKeyringHasNoKeyNow) {
  auto sealed = protect_for_user(bytes("token"));
  ASSERT_TRUE(sealed && sealed->sealed);
  ASSERT_TRUE(keyring_->lock_default_collection());
  // A locked collection answers searches with nothing; that must not look like "no key yet".
  auto locked = protect_for_user(bytes("token"));
  ASSERT_TRUE(locked);
  EXPECT_FALSE(locked->sealed);
  EXPECT_NE(locked->unavailable.find("locked"), std::string::npos) << locked->unavailable;
  EXPECT_FALSE(unprotect_for_user(*sealed->sealed));
}
