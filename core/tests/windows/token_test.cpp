/*
 * Tests for storing the refresh token on Windows. They cover its location under the roaming app
 * data folder and a save/load round trip that leaves only a system-protected blob with no clear
 * text. They also check that a second save replaces the file, that a tampered blob reads as none
 * without the file being touched, that older plain-text files are still read after trimming, and
 * that a save fails when a parent folder is really a file.
 */
#include "kest_launcher_core/token.hpp"

#include <gtest/gtest.h>

#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/protect.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

using kest_launcher_core::load_refresh_token;
using kest_launcher_core::refresh_token_path;
using kest_launcher_core::save_refresh_token;
using kest_test::ScratchDir;

namespace {

// A failed read yields a marker text, so comparisons against it fail visibly instead of matching
// empty content.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(kest_platform::write_file(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

}  // namespace

TEST(RefreshTokenPath, RoamingFolderThenOurFolder) {
  EXPECT_EQ(refresh_token_path(),
            kest_platform::roaming_app_data_dir() / "kestrelune-launcher" / "refresh.token");
  EXPECT_TRUE(refresh_token_path().is_absolute());
}

TEST(TokenDpapi, RoundTripStoresTheSystemsBlobAndNoClearText) {
  ScratchDir dir("kest-token");
  // The nested folders do not exist yet and one has a non-ASCII name, so the save must create
  // parents and handle a UTF-8 path.
  const auto path = dir / u8"Roaming \u00e9t\u00e9" / "kestrelune-launcher" / "refresh.token";
  // The "secret-part" piece is what the stored file is searched for to prove no clear text was
  // written.
  const std::string token = "rt.eyJhbGciOiJIUzI1NiJ9.secret-part_42";
  kest_test::LogCapture log;
  ASSERT_TRUE(save_refresh_token(path, token));
  EXPECT_EQ(load_refresh_token(path), token);
  const std::string stored = read_text(path);
  EXPECT_EQ(stored.find("secret-part"), std::string::npos);
  const std::span<const std::uint8_t> blob(reinterpret_cast<const std::uint8_t*>(stored.data()),
                                           stored.size());
  EXPECT_TRUE(kest_platform::is_protected(blob));
  auto opened = kest_platform::unprotect_for_user(blob);  // nothing of ours around the blob
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), token);
  // A normal save and load must log no warnings.
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());

  // A second save replaces the file whole and leaves no temporary file behind.
  ASSERT_TRUE(save_refresh_token(path, "short"));
  EXPECT_EQ(load_refresh_token(path), "short");
  // Exactly one directory entry means only refresh.token remains, with no leftover temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(TokenDpapi, TamperedBlobGivesNoneAndStays) {
  ScratchDir dir("kest-token");
  const auto path = dir / "refresh.token";
  ASSERT_TRUE(save_refresh_token(path, "token-value"));
  std::string stored = read_text(path);
  stored.back() = static_cast<char>(stored.back() ^ 0x20);  // the blob's signature
  write_text(path, stored);
  EXPECT_EQ(load_refresh_token(path), std::nullopt);
  EXPECT_EQ(read_text(path), stored);  // never removed or rewritten
}

TEST(TokenDpapi, PlainTextFilesAreStillRead) {
  ScratchDir dir("kest-token");
  // Content that is not a protected blob is read as text. Unicode white space is trimmed, and the
  // result is none when nothing is left or the bytes are not UTF-8.
  const struct {
    const char* what;
    std::string content;
    std::optional<std::string> token;
  } cases[] = {
      {"line break after the token", "plain-token\r\n", "plain-token"},
      {"Unicode white space", "\xC2\xA0\xE3\x80\x80tok\xE2\x80\x83", "tok"},
      {"blanks and line breaks only", "  \n\r\n \t", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "tok\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir / "refresh.token";
    write_text(path, c.content);
    EXPECT_EQ(load_refresh_token(path), c.token) << c.what;
  }
  // A missing file reads as none rather than an error.
  EXPECT_EQ(load_refresh_token(dir / "missing" / "refresh.token"), std::nullopt);
}

TEST(TokenDpapi, SaveIntoAFolderThatIsAFileFails) {
  ScratchDir dir("kest-token");
  write_text(dir / "blocker", "x");
  // "blocker" is a regular file, so its would-be child folder cannot exist and the save reports an
  // Io error.
  auto saved = save_refresh_token(dir / "blocker" / "refresh.token", "t");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), kest_launcher_core::CoreError::Kind::Io);
}
