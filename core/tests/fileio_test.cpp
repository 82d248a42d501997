/*
 * Tests the fileio helpers on real files: trimmed text reads, writes that create parent
 * directories, removal, writes at an offset through an open platform File, and block-wise hashing
 * that adds to a progress counter. SetUp makes a fresh directory for each test and TearDown
 * deletes it.
 */
#include "kest_launcher_core/fileio.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kest_launcher_core;

namespace {

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent runs of this binary, and different tests,
    // in separate directories.
    dir_ = fs::temp_directory_path() /
           ("fileio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps bytes such as \r\n exactly as given.
  void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path dir_;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(FileioTest, ReadTrimmedTable) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"token\n", "token"},
      {"  \t token with inner space \r\n", "token with inner space"},
      {" \n \n ", std::nullopt},
      {"", std::nullopt},
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},  // no-break space and ideographic space are trimmed
      {"\xFFtoken", std::nullopt},         // not UTF-8
  };
  for (const auto& c : cases) {
    put(dir_ / "f", c.content);
    EXPECT_EQ(fileio::read_trimmed(dir_ / "f"), c.expected) << "content: " << c.content;
  }
  EXPECT_EQ(fileio::read_trimmed(dir_ / "missing"), std::nullopt);
}

TEST_F(FileioTest, WriteCreatingDirsMakesParentsAndReplacesWhole) {
  const auto p = dir_ / "a" / "b" / "c.txt";
  // The shorter second write must replace the whole file: an in-place overwrite would leave
  // "shortger first content", which would not read back as "short".
  ASSERT_TRUE(fileio::write_creating_dirs(p, bytes_of("a longer first content")));
  ASSERT_TRUE(fileio::write_creating_dirs(p, bytes_of("short")));
  EXPECT_EQ(fileio::read_trimmed(p), "short");
}

TEST_F(FileioTest, RemoveIfExists) {
  // A missing path counts as removed; a directory is refused with an Io error and left where it
  // is.
  EXPECT_TRUE(fileio::remove_if_exists(dir_ / "missing"));
  put(dir_ / "f", "x");
  EXPECT_TRUE(fileio::remove_if_exists(dir_ / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  fs::create_directory(dir_ / "folder");
  auto r = fileio::remove_if_exists(dir_ / "folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(fs::exists(dir_ / "folder"));
}

TEST_F(FileioTest, WriteAllAtWritesAtPositionWithoutTouchingTheRest) {
  put(dir_ / "f", "0123456789");
  auto f = kest_platform::File::open(dir_ / "f", {.read = true, .write = true});
  ASSERT_TRUE(f);
  // Three bytes at offset 4 replace "456": 0123 + abc + 789.
  ASSERT_TRUE(fileio::write_all_at(*f, bytes_of("abc"), 4));
  // An empty span at offset 100, past the 10-byte end, must not grow the file, which the size
  // check confirms.
  ASSERT_TRUE(fileio::write_all_at(*f, {}, 100));  // empty writes nothing
  f->close();
  EXPECT_EQ(fileio::read_trimmed(dir_ / "f"), "0123abc789");
  EXPECT_EQ(fs::file_size(dir_ / "f"), 10u);
}

TEST_F(FileioTest, HashFileMatchesOneShotDigestAndCounts) {
  // Sizes around the 1 MiB block edge, and the empty file.
  std::mt19937 rng(7);
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, fileio::HASH_BLOCK - 1, fileio::HASH_BLOCK,
        fileio::HASH_BLOCK + 1, 3 * fileio::HASH_BLOCK + 17}) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ASSERT_TRUE(kest_platform::write_file(dir_ / "h", data));
    auto f = kest_platform::File::open_read(dir_ / "h");
    ASSERT_TRUE(f);
    // Starting at 5 shows that hash_file adds to the counter instead of resetting it: after a file
    // of 3 * HASH_BLOCK + 17 bytes it must read 5 plus that size.
    std::atomic<std::uint64_t> counter{5};
    auto d = fileio::hash_file(*f, &counter);
    ASSERT_TRUE(d) << d.error().display();
    // The block-wise digest must equal one computed over the whole buffer at once, for every size
    // in the list, the empty file included.
    EXPECT_EQ(*d, kest_platform::blake3_of(data)) << size;
    EXPECT_EQ(counter.load(), 5 + size);
  }
}

TEST(Fileio, HashFileOfAFileShorterThanItsLengthIsAShortRead) {
  // sysfs attributes report a length of one page but hold a few bytes: the same situation as a
  // file truncated by another program while it is hashed.
  const fs::path attr = "/sys/devices/system/cpu/online";
  if (!fs::exists(attr)) GTEST_SKIP() << "no sysfs";
  auto f = kest_platform::File::open_read(attr);
  ASSERT_TRUE(f);
  auto d = fileio::hash_file(*f);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "io: short read");
}

}  // namespace
