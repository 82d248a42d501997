// The tools' command-line reader: which pairs reach the program, and where the reading ends.
#include "kest_tools/options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One run of read_options: the arguments after the program name, the exit code it should return
// (none when reading finishes normally), and the pairs the callback should have accepted.
struct Case {
  std::vector<std::string> args;  // after the program's name
  std::optional<int> exit_code;
  Pairs taken;  // what reached the program, in order
};

// Reading stops at --help or -h with exit code 0, and at any refusal with 2. Pairs read before the
// stop have already reached the callback.
TEST(ReadOptions, TakesPairsUntilHelpOrAProblem) {
  const kest_tools::Usage usage{"tool", "usage: tool --name N [--count C]\n"};
  const std::vector<Case> cases = {
      {{}, std::nullopt, {}},
      {{"--name", "a", "--count", "3"}, std::nullopt, {{"--name", "a"}, {"--count", "3"}}},
      // A value that starts like a flag is still the value.
      {{"--name", "--count"}, std::nullopt, {{"--name", "--count"}}},
      {{"--name", "a", "--help", "--count", "x"}, 0, {{"--name", "a"}}},
      {{"-h"}, 0, {}},
      {{"--name"}, 2, {}},
      {{"--name", "a", "--count"}, 2, {{"--name", "a"}}},
      {{"--colour", "red", "--name", "a"}, 2, {}},
      {{"--count", "x", "--name", "a"}, 2, {}},
  };
  for (const Case& c : cases) {
    // read_options gets the program name as the first argument, as main passes argv.
    std::vector<std::string> args = {"tool"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Pairs taken;
    // The callback returns false for a flag it does not know, an error text for a bad value, and
    // true once it keeps the pair.
    const auto take = [&](std::string_view flag,
                          const std::string& value) -> std::expected<bool, std::string> {
      if (flag != "--name" && flag != "--count") return false;
      if (flag == "--count" && !kest_tools::whole_number<int>(value)) {
        return std::unexpected("--count takes a number");
      }
      taken.emplace_back(flag, value);
      return true;
    };
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(kest_tools::read_options(usage, args, take), c.exit_code) << shown;
    EXPECT_EQ(taken, c.taken) << shown;
  }
}

// whole_number accepts only a full decimal that fits the type. Out-of-range values, signs on
// unsigned types, a leading "+", blanks, trailing characters and hex prefixes all give nullopt.
TEST(WholeNumber, IsTheWholeTextOrNothing) {
  EXPECT_EQ(kest_tools::whole_number<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(kest_tools::whole_number<std::uint16_t>("0"), 0);
  EXPECT_EQ(kest_tools::whole_number<int>("-3"), -3);
  for (const char* bad : {"", "65536", "-1", "12x", " 1", "+1", "0x10"}) {
    EXPECT_EQ(kest_tools::whole_number<std::uint16_t>(bad), std::nullopt) << bad;
  }
}

}  // namespace
