#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/testing.hpp"
#include "support/scratch_dir.hpp"

using kest_test::ScratchDir;

namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string contents(const std::filesystem::path& path) {
  auto read = kest_platform::read_file(path);
  if (!read) {
    const std::string problem = read.error().message();
    return "<" + problem + ">";
  }
  return {read->begin(), read->end()};
}

std::string read_at(const kest_platform::File& f, std::size_t len) {
  std::string out(len, '\0');
  auto n = f.read_at({reinterpret_cast<std::uint8_t*>(out.data()), len}, 0);
  if (!n) {
    const std::string problem = n.error().message();
    return "<" + problem + ">";
  }
  out.resize(*n);
  return out;
}

}  // namespace

// Records such as "partial.json" are replaced while another process may be reading them. Where
// the system's rename replaces a file that a reader holds, the reader still reads the old file
// afterwards. Where it cannot (Windows' older rename, the only one under wine), the rename tries
// again until the reader closes it: the reader reads the old file and closes it once the rename
// has met it.
TEST(RenameReplacing, AReaderOfTheOldFileDoesNotMakeItFail) {
  ScratchDir dir;
  const auto record = dir / u8"r\u00e9sum\u00e9.json";
  const auto tmp = dir / u8"r\u00e9sum\u00e9.json.tmp";
  ASSERT_TRUE(kest_platform::write_file(record, bytes("old")));
  ASSERT_TRUE(kest_platform::write_file(tmp, bytes("new!")));
  auto reader = kest_platform::File::open_read(record);
  ASSERT_TRUE(reader) << reader.error().message();

  std::optional<std::string> read_while_busy;
  std::expected<void, kest_platform::IoError> renamed;
  {
    kest_platform::testing::BusyRenameWatch watch([&] {
      if (read_while_busy) return;
      read_while_busy = read_at(*reader, 16);
      reader->close();
    });
    renamed = kest_platform::rename_replacing(tmp, record);
  }
  if (read_while_busy) {
    EXPECT_EQ(*read_while_busy, "old");
  } else {
    EXPECT_EQ(read_at(*reader, 16), "old");
    reader->close();
  }
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(contents(record), "new!");
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(RenameReplacing, FailuresLeaveBothPathsAsTheyWere) {
  ScratchDir dir;
  const auto missing = kest_platform::rename_replacing(dir / "missing", dir / "record.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kest_platform::IoKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "record.json"));

  // A folder in the way is not replaced by a file.
  ASSERT_TRUE(kest_platform::write_file(dir / "record.json.tmp", bytes("new")));
  std::filesystem::create_directories(dir / "record.json" / "inside");
  EXPECT_FALSE(kest_platform::rename_replacing(dir / "record.json.tmp", dir / "record.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "record.json" / "inside"));
  EXPECT_EQ(contents(dir / "record.json.tmp"), "new");
}

// The sync after a rename: a folder's entries are flushed; what is not a folder is refused.
TEST(SyncFolder, AFolderSyncsAndAnythingElseIsRefused) {
  ScratchDir dir;
  ASSERT_TRUE(kest_platform::write_file(dir / "file", bytes("x")));
  EXPECT_TRUE(kest_platform::sync_folder(dir.path()));
  auto missing = kest_platform::sync_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kest_platform::IoKind::NotFound);
  EXPECT_FALSE(kest_platform::sync_folder(dir / "file"));
}
