/*
 * Tests refresh-token storage on Linux. refresh_token_path picks the file under XDG_DATA_HOME or a
 * relative fallback. When a keyring is reachable, save_refresh_token writes the token sealed by
 * the platform protection with private permissions; when not, it writes plain text and logs one
 * warning. load_refresh_token reads either form. Keyring tests share one session through the
 * TokenKeyring fixture, and CapturedLog swaps the default spdlog logger for a ring buffer so
 * messages can be counted.
 */
#include "kest_launcher_core/token.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>

#include "kest_platform/file.hpp"
#include "kest_platform/protect.hpp"
#include "support/keyring_session.hpp"
#include "support/scratch_dir.hpp"

using kest_launcher_core::load_refresh_token;
using kest_launcher_core::refresh_token_path;
using kest_launcher_core::save_refresh_token;
using kest_test::ScopedEnv;
using kest_test::ScratchDir;

namespace {

std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(kest_platform::write_file(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// Returns only the permission bits, or 0 when stat fails, so a missing path never matches an
// expected mode.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode) & 0777u;
}

// Collects the records of every logger for one test.
class CapturedLog {
 public:
  // Makes a trace-level logger on a 64-line ring buffer the default and keeps the previous default
  // for the destructor to restore; lines older than the latest 64 are dropped.
  CapturedLog()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
        previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  // Lines come back formatted, with level tags such as [warning] that one test counts.
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Counts the lines that contain the text anywhere.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view what) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [what](const std::string& l) { return l.find(what) != std::string::npos; }));
}

// The keyring is shared by the whole process; the test that locks it comes last.
class TokenKeyring : public ::testing::Test {
 protected:
  // Fails the test with the reason given when no shared keyring session can be had.
  void SetUp() override {
    std::string why;
    keyring_ = kest_test::shared_keyring(why);
    ASSERT_TRUE(keyring_) << why;
  }
  kest_test::KeyringSession* keyring_ = nullptr;
  // Each test gets its own scratch folder, while the keyring stays shared.
  ScratchDir dir_{"kest-token"};
};

}  // namespace

// With XDG_DATA_HOME set the file lies under it; with it and HOME both unset, the path is relative
// to the working directory. The inner block ends the first override before the others apply.
TEST(RefreshTokenPath, RoamingFolderThenOurFolder) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/roaming/data");
    EXPECT_EQ(refresh_token_path(), "/roaming/data/kestrelune-launcher/refresh.token");
  }
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(refresh_token_path(), "./kestrelune-launcher/refresh.token");
}

TEST_F(TokenKeyring, RoundTripStoresNoClearText) {
  const auto path = dir_ / "roaming" / "kestrelune-launcher" / "refresh.token";
  const std::string token = "rt.eyJhbGciOiJIUzI1NiJ9.secret-part_42";
  CapturedLog log;
  ASSERT_TRUE(save_refresh_token(path, token));
  EXPECT_EQ(load_refresh_token(path), token);

  const std::string stored = read_text(path);
  // Neither the whole token nor a recognisable part of it may appear in the stored bytes.
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find("secret-part"), std::string::npos);
  EXPECT_TRUE(kest_platform::is_protected(
      {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()}));
  EXPECT_EQ(mode_of(path), 0600u);
  // Folders the save creates are made private too, up to the roaming folder.
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);  // created here
  EXPECT_EQ(mode_of(dir_ / "roaming"), 0700u);
  // A sealed save must not log the plain-text warning.
  EXPECT_EQ(count_containing(log.lines(), "unencrypted"), 0u);

  // A second save replaces the file whole and leaves no temporary file behind.
  ASSERT_TRUE(save_refresh_token(path, "short"));
  EXPECT_EQ(load_refresh_token(path), "short");
  // Exactly one entry remains: the token file, with no temporary copy beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(TokenKeyring, TamperedProtectedFileGivesNoneAndStays) {
  const auto path = dir_ / "refresh.token";
  ASSERT_TRUE(save_refresh_token(path, "token-value"));
  std::string stored = read_text(path);
  // Flipping one bit of the middle byte of the sealed data must make it fail to open.
  stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x20);
  write_text(path, stored);
  EXPECT_EQ(load_refresh_token(path), std::nullopt);
  EXPECT_EQ(read_text(path), stored);  // never removed or rewritten
}

TEST_F(TokenKeyring, PlainTextFilesAreStillRead) {
  // Plain files are trimmed of ASCII and Unicode white space; text that is empty after trimming,
  // or is not UTF-8, yields nullopt.
  const struct {
    const char* what;
    std::string content;
    std::optional<std::string> token;
  } cases[] = {
      {"line break after the token", "plain-token\n", "plain-token"},
      {"white space around", " \t\r\nplain-token \r\n", "plain-token"},
      {"Unicode white space", "\xC2\xA0\xE3\x80\x80tok\xE2\x80\x83", "tok"},
      {"blanks and line breaks only", "  \n\r\n \t", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "tok\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "refresh.token";
    write_text(path, c.content);
    EXPECT_EQ(load_refresh_token(path), c.token) << c.what;
  }
  // A missing file, or a folder in the token's place, also gives nullopt rather than an error.
  EXPECT_EQ(load_refresh_token(dir_ / "missing" / "refresh.token"), std::nullopt);
  std::filesystem::create_directory(dir_ / "folder.token");
  EXPECT_EQ(load_refresh_token(dir_ / "folder.token"), std::nullopt);
}

TEST_F(TokenKeyring, SaveIntoAFolderThatIsAFileFails) {
  write_text(dir_ / "blocker", "x");
  // The parent path is a regular file, so the folder cannot be created and the save fails with an
  // Io error.
  auto saved = save_refresh_token(dir_ / "blocker" / "refresh.token", "t");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), kest_launcher_core::CoreError::Kind::Io);
}

TEST_F(TokenKeyring, LockedKeyringNeverLosesTheStoredToken) {
  const auto path = dir_ / "refresh.token";
  ASSERT_TRUE(save_refresh_token(path, "kept-token"));
  // The sealed bytes are kept to compare byte for byte after the failed load.
  const std::string sealed = read_text(path);
  ASSERT_TRUE(keyring_->lock_default_collection());
  // The key cannot be had: no token now, but the file stays exactly as it was.
  EXPECT_EQ(load_refresh_token(path), std::nullopt);
  EXPECT_EQ(read_text(path), sealed);
}

TEST(TokenWithoutKeyring, FallsBackToAPrivatePlainFileWithOneWarning) {
  ScratchDir dir("kest-token");
  ScratchDir runtime("kest-run");
  // With no session bus address and XDG_RUNTIME_DIR pointing at a scratch folder, no keyring is
  // reachable, so the save must fall back to plain text.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());
  const auto path = dir / "user" / "refresh.token";
  CapturedLog log;
  ASSERT_TRUE(save_refresh_token(path, "fallback-token"));
  EXPECT_EQ(read_text(path), "fallback-token");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  const auto lines = log.lines();
  EXPECT_EQ(count_containing(lines, "stored unencrypted"), 1u);
  // That warning is the only warning-level line logged.
  EXPECT_EQ(count_containing(lines, "[warning]"), 1u);
  EXPECT_EQ(load_refresh_token(path), "fallback-token");
}
