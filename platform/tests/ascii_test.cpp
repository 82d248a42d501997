// The ASCII text rules: letters A to Z alone change case, six bytes alone are white space, and
// bytes from 0x80 on are left as they are.
#include "kest_platform/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace ascii = kest_platform::ascii;

TEST(Ascii, CaseAndWhiteSpaceAreAsciiOnly) {
  EXPECT_EQ(ascii::to_lower("Content-TYPE: Ab@[`{Z"), "content-type: ab@[`{z");
  EXPECT_EQ(ascii::to_lower("\xC4\xD6 \xC3\x84"), "\xC4\xD6 \xC3\x84");

  EXPECT_TRUE(ascii::iequals("HTTPS", "https"));
  EXPECT_TRUE(ascii::iequals("", ""));
  EXPECT_FALSE(ascii::iequals("https", "http"));
  EXPECT_FALSE(ascii::iequals("@", "`")) << "0x40 and 0x60 differ by the case bit only";
  EXPECT_FALSE(ascii::iequals("[", "{"));
  EXPECT_FALSE(ascii::iequals("\xC4", "\xE4")) << "Latin-1 letters are not ASCII";

  struct Trim {
    std::string_view text;
    std::string_view trimmed;
  };
  for (const Trim& c : {
           Trim{" \t\n\v\f\rwarn, info \r\n", "warn, info"},
           Trim{"  ", ""},
           Trim{"", ""},
           Trim{"a b", "a b"},
           Trim{"\xA0x\x85", "\xA0x\x85"},  // no-break space and next line are not ASCII
           Trim{"\x1Fx\x7F", "\x1Fx\x7F"},  // nor are other control characters white space
           Trim{std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
       }) {
    EXPECT_EQ(ascii::trim(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
