#include "kespack/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kespack::text;

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", r},
      {"a\xE2\x80z", "a" + r + "z"},  // truncated three-byte sequence: one replacement
      {"\xE2\x80", r},                // cut at the end
      {"\xC0\xAF", r + r},            // overlong lead is not a prefix of anything valid
      {"\xED\xA0\x80", r + r + r},    // surrogate: the second byte is already invalid
      {"\xF0\x9F\x98", r},            // three bytes of a four-byte sequence
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, ValidationAndTrimming) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_utf8("\xE0\x80\x80"));      // overlong
  EXPECT_EQ(trim_unicode(" \t\xC2\xA0x y\xE2\x80\x83\n"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
}

}  // namespace
