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

}  // namespace
