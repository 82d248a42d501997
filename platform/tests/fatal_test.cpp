// The one fatal path: what it reports, and that a check that holds costs nothing.
#include "kest_platform/fatal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The patterns keep to what the death tests' regular expressions accept on both systems.
TEST(Fatal, ReportsFileLineAndWhatThenAborts) {
  const int line = __LINE__ + 1;
  const auto end = [] { kest_platform::fatal("the index is gone"); };
  EXPECT_DEATH(end(), "^fatal error at .*fatal_test\\.cpp:" + std::to_string(line) +
                          ": the index is gone\n");
}

TEST(Fatal, AFailedCheckReportsWhereItIsWritten) {
  const int line = __LINE__ + 1;
  EXPECT_DEATH(KEST_CHECK(1 + 1 == 3, std::string("sum of ") + "two"),
               "fatal_test\\.cpp:" + std::to_string(line) + ": sum of two\n");
}

TEST(Fatal, APassingCheckDoesNotEvaluateItsText) {
  int evaluated = 0;
  const auto text = [&] {
    ++evaluated;
    return std::string("never");
  };
  KEST_CHECK(evaluated == 0, text());
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
