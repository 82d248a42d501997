#include "kest_platform/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/scratch_dir.hpp"

using kest_platform::File;
using kest_test::ScratchDir;

namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_at(const File& f, std::uint64_t offset, std::size_t len) {
  std::string out(len, '\0');
  auto n = f.read_at({reinterpret_cast<std::uint8_t*>(out.data()), len}, offset);
  if (!n) {
    // Joined from a named string: GCC 12 at -O3 takes the insertion into a temporary for an
    // overlapping copy (-Wrestrict).
    const std::string problem = n.error().message();
    return "<" + problem + ">";
  }
  out.resize(*n);
  return out;
}

}  // namespace

// The update works on "game.kesp.partial" through several handles at once: range writers at
// their own offsets, a reader verifying, the assembly handle setting the length.
TEST(File, SeveralHandlesOnOneFileWorkAtTheirOwnOffsets) {
  ScratchDir dir;
  const auto path = dir / "game.kesp.partial";
  auto assembly = File::open(path, {.read = true, .write = true, .create = true});
  ASSERT_TRUE(assembly) << assembly.error().message();
  ASSERT_TRUE(assembly->set_length(12));
  auto first = File::open_write(path);
  auto second = File::open_write(path);
  auto reader = File::open_read(path);
  ASSERT_TRUE(first && second && reader);
  EXPECT_EQ(second->write_at(bytes("world!"), 6), 6u);
  EXPECT_EQ(first->write_at(bytes("hello "), 0), 6u);
  EXPECT_EQ(read_at(*reader, 0, 12), "hello world!");
  EXPECT_EQ(read_at(*reader, 6, 3), "wor");
  ASSERT_TRUE(assembly->sync_all());
  EXPECT_EQ(reader->length(), 12u);
  // The file can be renamed into place and replaced while the handles are open.
  std::error_code ec;
  std::filesystem::rename(path, dir / "game.kesp", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_at(*reader, 0, 5), "hello");
}

TEST(File, ReadsPastTheEndGiveNothingAndOffsetsAbove4GiBWork) {
  ScratchDir dir;
  auto f = File::open(dir / "big", {.read = true, .write = true, .create = true});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all(bytes("abc")));
  EXPECT_EQ(read_at(*f, 3, 10), "");
  EXPECT_EQ(read_at(*f, 1000, 10), "");
  const std::uint64_t far = (std::uint64_t{5} << 30) + 7;
  EXPECT_EQ(f->write_at(bytes("far"), far), 3u);
  EXPECT_EQ(f->length(), far + 3);
  EXPECT_EQ(read_at(*f, far, 3), "far");
  EXPECT_EQ(read_at(*f, 0, 3), "abc");  // not the low 32 bits of the far offset
  ASSERT_TRUE(f->set_length(0));
}

TEST(File, ExclusiveCreationAndMissingFiles) {
  ScratchDir dir;
  const auto path = dir / u8"\u00e9t\u00e9.txt";
  auto made = File::open(path, {.write = true, .create_new = true});
  ASSERT_TRUE(made) << made.error().message();
  auto again = File::open(path, {.write = true, .create_new = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), kest_platform::IoKind::AlreadyExists);
  auto missing = File::open_read(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kest_platform::IoKind::NotFound);
  // The system's own text, then the code.
  const std::string text = missing.error().message();
  EXPECT_TRUE(text.ends_with(". (os error 2)")) << text;
  EXPECT_FALSE(text.starts_with("Unknown error")) << text;
}

// The logs open only regular files: a folder, or a device name standing in a folder, is refused
// without being waited on or read.
TEST(File, RegularOnlyRefusesFoldersAndDevices) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder.log");
  ASSERT_TRUE(kest_platform::write_file(dir / "plain.log", bytes("x")));
  const struct {
    const char* what;
    std::filesystem::path path;
    kest_platform::OpenOptions options;
    std::optional<kest_platform::IoKind> refused;  // none: opens
  } cases[] = {
      {"a file", dir / "plain.log", {.read = true, .regular_only = true}, std::nullopt},
      {"a folder",
       dir / "folder.log",
       {.read = true, .regular_only = true},
       kest_platform::IoKind::IsADirectory},
      {"a device name, read",
       dir / "NUL",
       {.read = true, .regular_only = true},
       kest_platform::IoKind::InvalidInput},
      {"a device name, appended to",
       dir / "nul",
       {.append = true, .create = true, .regular_only = true},
       kest_platform::IoKind::InvalidInput},
      {"a device, when not asked", dir / "NUL", {.read = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = File::open(c.path, c.options);
    if (!c.refused) {
      EXPECT_TRUE(opened) << opened.error().message();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), *c.refused) << opened.error().message();
  }
}
