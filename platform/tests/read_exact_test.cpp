// Exact positioned reads, which every reader of packs and rebuilt files goes through.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "kest_platform/file.hpp"
#include "support/pack_builder.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

namespace {

using kest_platform::File;
using kest_platform::IoKind;
using Bytes = std::vector<std::uint8_t>;

TEST(ReadExactAt, FillsOrFails) {
  kest_test::ScratchDir dir("read-exact");
  const Bytes content = kest_test::pattern_bytes(1000, 3);
  ASSERT_TRUE(kest_platform::write_file(dir.path() / "f", content));
  auto file = File::open_read(dir.path() / "f");
  ASSERT_TRUE(file.has_value());

  Bytes middle(500);
  ASSERT_TRUE(kest_platform::read_exact_at(*file, middle, 250).has_value());
  EXPECT_EQ(middle, Bytes(content.begin() + 250, content.begin() + 750));

  // A file that ends first: the caller's text, or "short read".
  Bytes past(10);
  auto eof = kest_platform::read_exact_at(*file, past, 995, "pack shorter than its index says");
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(eof.error().message(), "pack shorter than its index says");
  auto plain = kest_platform::read_exact_at(*file, past, 1000);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "short read");

  // An empty buffer succeeds without reading, even from a handle that cannot read.
  const File closed;
  EXPECT_TRUE(kest_platform::read_exact_at(closed, {}, 0).has_value());
  Bytes one(1);
  auto bad = kest_platform::read_exact_at(closed, one, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().os_code(), kest_test::ON_WINDOWS ? 6 : EBADF);  // 6: an invalid handle
}

}  // namespace
