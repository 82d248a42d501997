/*
 * Checks the value types a shell context is built from. SemVer parses strict three-part decimal
 * versions, WindowPattern parses and matches window labels with '*' wildcards, and Grants pair an
 * exact command name with a window pattern. Each test is table-driven and stands alone.
 */
#include "kest_shell/context.hpp"

#include <gtest/gtest.h>

namespace kest_shell {
namespace {

TEST(SemVer, ParsesOnlyThreePlainDecimalComponents) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> expected;
  };
  // Leading zeros, signs, whitespace, suffixes and missing, empty or extra parts are all refused.
  // The largest accepted component is 18446744073709551615, the uint64 maximum; one more overflows
  // and gives nullopt.
  const Case cases[] = {
      {"0.1.0", SemVer{0, 1, 0}},
      {"10.20.30", SemVer{10, 20, 30}},
      {"18446744073709551615.0.0", SemVer{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"0.00.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SemVer::parse(c.text), c.expected) << c.text;
  }
  // Formatting a parsed value gives back the same text.
  EXPECT_EQ(SemVer::parse("0.1.0")->to_string(), "0.1.0");
}

TEST(WindowPattern, RefusesEmptyAndForeignCharacters) {
  // The accepted examples use only letters, digits, '-', '_' and '*'. Space, '/', '?', newline and
  // '.' are each refused, and so is the empty string.
  for (std::string_view bad : {"", "ma in", "main/", "m?in", "main\n", "ma.in"}) {
    EXPECT_FALSE(WindowPattern::parse(bad)) << bad;
  }
  for (std::string_view good : {"main", "*", "win-1_*", "A*b*C"}) {
    EXPECT_TRUE(WindowPattern::parse(good)) << good;
  }
}

TEST(WindowPattern, StarMatchesAnyRunOfCharacters) {
  struct Case {
    std::string_view pattern;
    std::string_view label;
    bool matches;
  };
  // Matching is case-sensitive and anchored at both ends. '*' may match nothing, so "a**b" matches
  // "ab", while "a*a" needs two a's and fails on "a". "*ab*ab" against "abXabab" needs the stars
  // to find a split past the first "ab".
  const Case cases[] = {
      {"main", "main", true},     {"main", "Main", false},    {"main", "main2", false},
      {"main", "mai", false},     {"main", "", false},        {"*", "", true},
      {"*", "anything", true},    {"main*", "main", true},    {"main*", "main-2", true},
      {"*main", "xmain", true},   {"*main", "mainx", false},  {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYc_", false}, {"a*a", "a", false},
      {"a**b", "ab", true},       {"*ab", "aab", true},       {"*ab*ab", "abXabab", true},
  };
  for (const auto& c : cases) {
    auto pattern = WindowPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(Grants, AllowExactCommandsForMatchingWindowsOnly) {
  Grants grants({
      Grant{"shell:window|minimize", *WindowPattern::parse("main")},
      Grant{"shell:event|listen", *WindowPattern::parse("*")},
  });
  EXPECT_TRUE(grants.allows("shell:window|minimize", "main"));
  EXPECT_FALSE(grants.allows("shell:window|minimize", "other"));
  // Commands compare exactly: a trailing space or a change of case is not the granted name, and an
  // empty Grants allows nothing.
  EXPECT_FALSE(grants.allows("shell:window|minimize ", "main"));
  EXPECT_FALSE(grants.allows("shell:window|Minimize", "main"));
  EXPECT_FALSE(grants.allows("shell:window|hide", "main"));
  EXPECT_TRUE(grants.allows("shell:event|listen", "other"));
  EXPECT_FALSE(Grants().allows("shell:event|listen", "main"));
}

}  // namespace
}  // namespace kest_shell
