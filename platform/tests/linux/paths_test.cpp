/*
 * Tests the Linux path helpers. They check where roaming app data lives for each mix of
 * XDG_DATA_HOME and HOME, that create_private_dirs makes owner-only folders and leaves existing
 * ones alone, that remove_file takes files and links but refuses folders, and that list_dir
 * reports links as themselves. Each test works in its own ScratchDir, and the environment cases
 * set their variables through ScopedEnv.
 */
#include "kest_platform/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "kest_platform/file.hpp"
#include "support/keyring_session.hpp"
#include "support/scratch_dir.hpp"

using kest_test::ScopedEnv;
using kest_test::ScratchDir;

namespace {

// Keeps only the permission bits and gives 0 when stat fails, so a missing path fails every mode
// comparison rather than erroring; stat follows links.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode) & 0777u;
}

}  // namespace

TEST(RoamingAppData, XdgDataHomeThenHomeThenCurrentFolder) {
  const struct {
    std::optional<std::string> data_home, home;
    std::filesystem::path expected;
  } cases[] = {
      {"/data", "/home/u", "/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},  // only an absolute one counts
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {std::nullopt, "", "."},
      {std::nullopt, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    // Both variables are set inside each iteration, so a case sees only its own pair.
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(kest_platform::roaming_app_data_dir(), c.expected)
        << c.data_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(PrivateDirs, NewFoldersAreTheOwnersOnly) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "existing");
  ::chmod((dir / "existing").c_str(), 0755);
  ASSERT_TRUE(kest_platform::create_private_dirs(dir / "existing" / "a" / "b"));
  EXPECT_EQ(mode_of(dir / "existing"), 0755u);  // left as it was
  EXPECT_EQ(mode_of(dir / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "existing" / "a" / "b"), 0700u);
  // A second call on folders that already exist must still succeed.
  ASSERT_TRUE(kest_platform::create_private_dirs(dir / "existing" / "a" / "b"));  // idempotent

  ASSERT_TRUE(kest_platform::write_file(dir / "file", std::vector<std::uint8_t>{1}));
  // A file standing where a folder is needed makes creation fail.
  EXPECT_FALSE(kest_platform::create_private_dirs(dir / "file" / "sub"));
}

TEST(RemoveFile, FilesAndLinksButNeverFolders) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_TRUE(kest_platform::write_file(dir / "file", std::vector<std::uint8_t>{1}));
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");

  auto folder = kest_platform::remove_file(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), kest_platform::IoKind::IsADirectory);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_TRUE(kest_platform::remove_file(dir / "file"));
  EXPECT_TRUE(kest_platform::remove_file(dir / "link"));  // the link, not its target
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_EQ(kest_platform::remove_file(dir / "file").error().kind(),
            kest_platform::IoKind::NotFound);
}

TEST(ListDir, ReportsEachEntryItselfWithoutFollowingLinks) {
  ScratchDir dir;
  ASSERT_TRUE(kest_platform::write_file(dir / "five", std::vector<std::uint8_t>(5, 0)));
  std::filesystem::create_symlink(dir / "five", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  // Each time is -10 s plus 0.5 s, that is -9.5 s before the epoch, for both the access and the
  // modification time.
  const timespec old[2] = {{-10, 500000000}, {-10, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "sub").c_str(), old, 0), 0);

  auto entries = kest_platform::list_dir(dir.path());
  ASSERT_TRUE(entries);
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "five");
  EXPECT_EQ((*entries)[0].len, 5u);
  EXPECT_EQ((*entries)[1].name, "link");
  // The size of a symbolic link is the length of the target path it stores.
  EXPECT_EQ((*entries)[1].len, (dir / "five").string().size());  // the link's own size
  EXPECT_EQ((*entries)[2].modified_unix, -10);                   // floor of -9.5 s

  EXPECT_FALSE(kest_platform::list_dir(dir / "missing"));
}
