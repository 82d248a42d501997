#include "kest_platform/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

using Text = std::expected<std::string, int>;

Text text_or(int error) {
  if (error != 0) return std::unexpected(error);
  return "value";
}

std::expected<std::size_t, int> length_of(int error) {
  const std::string text = KEST_TRY(text_or(error));
  return text.size();
}

std::expected<void, int> check(int error, int& reached) {
  KEST_TRY(length_of(error));
  ++reached;
  return {};
}

std::expected<int, int> owned(bool fail) {
  auto make = [&]() -> std::expected<std::unique_ptr<int>, int> {
    if (fail) return std::unexpected(7);
    return std::make_unique<int>(41);
  };
  // A value that can only be moved comes out of the expression whole.
  std::unique_ptr<int> p = KEST_TRY(make());
  return *p + 1;
}

std::expected<std::size_t, int> doubled(std::size_t n, int error) {
  if (error != 0) return std::unexpected(error);
  return n * 2;
}

// One KEST_TRY inside another: each names its own variable (a repeated name would shadow the
// outer one, which the warnings refuse).
std::expected<std::size_t, int> nested(int inner, int outer) {
  return KEST_TRY(doubled(KEST_TRY(length_of(inner)), outer)) + 1;
}

// A named std::expected, non-void and void: copied from, so it still holds its value after.
std::expected<std::string, int> named(int error, std::expected<void, int> gate, Text& kept) {
  KEST_TRY(gate);
  kept = text_or(error);
  std::string copy = KEST_TRY(kept);
  return copy + "+" + *kept;
}

TEST(Try, ReturnsTheErrorOrGivesTheValue) {
  EXPECT_EQ(length_of(0), 5u);
  EXPECT_EQ(length_of(3), std::unexpected(3));

  int reached = 0;
  EXPECT_TRUE(check(0, reached));
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(check(9, reached), std::unexpected(9));
  EXPECT_EQ(reached, 1) << "the code after a failed KEST_TRY does not run";

  EXPECT_EQ(owned(false), 42);
  EXPECT_EQ(owned(true), std::unexpected(7));
}

TEST(Try, NestsAndLeavesANamedResultWhole) {
  EXPECT_EQ(nested(0, 0), 11u);
  EXPECT_EQ(nested(4, 0), std::unexpected(4)) << "the inner failure returns first";
  EXPECT_EQ(nested(0, 6), std::unexpected(6));

  Text kept;
  EXPECT_EQ(named(0, {}, kept), "value+value");
  EXPECT_EQ(kept, "value");
  EXPECT_EQ(named(2, {}, kept), std::unexpected(2));
  EXPECT_EQ(kept, std::unexpected(2));
  kept = "untouched";
  EXPECT_EQ(named(0, std::unexpected(5), kept), std::unexpected(5));
  EXPECT_EQ(kept, "untouched") << "the code after a failed void KEST_TRY does not run";
}

}  // namespace
