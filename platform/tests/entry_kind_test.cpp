// What a path names itself, a link at its end not followed: on Windows a link is a reparse
// point, which the standard library there does not tell from what it stands for.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

using kest_platform::EntryKind;

TEST(EntryKind, EachKindAsItIsWithoutFollowingALink) {
  kest_test::ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_TRUE(kest_platform::write_file(dir / "file", std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(kest_test::make_folder_link(dir / "folder", dir / "folder link"));
  struct Case {
    const char* what;
    std::filesystem::path path;
    EntryKind kind;
  };
  std::vector<Case> cases = {
      {"a folder", dir / "folder", EntryKind::Folder},
      {"a file", dir / "file", EntryKind::File},
      {"a link to a folder", dir / "folder link", EntryKind::Link},
      {"nothing", dir / "missing", EntryKind::Missing},
      {"below a missing folder", dir / "missing" / "x", EntryKind::Missing},
      {"below a file", dir / "file" / "x", EntryKind::Missing},
  };
  if constexpr (!kest_test::ON_WINDOWS) {  // (see make_folder_link and make_fifo)
    std::filesystem::create_symlink(dir / "file", dir / "file link");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling link");
    ASSERT_TRUE(kest_test::make_fifo(dir / "pipe"));
    cases.push_back({"a link to a file", dir / "file link", EntryKind::Link});
    cases.push_back({"a link to nothing", dir / "dangling link", EntryKind::Link});
    cases.push_back({"a pipe", dir / "pipe", EntryKind::Other});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto kind = kest_platform::entry_kind(c.path);
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, c.kind);
  }
}
