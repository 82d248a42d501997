#include "bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kest_shell/testing.hpp"

namespace kest_shell {
namespace {

using testing::HeadlessApp;

// `levels` arrays, each inside the one before.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The message is one level and "args" a second, so an argument may nest 126 levels.
const std::string AT_LIMIT = nested(BRIDGE_MAX_DEPTH - 2);
const std::string OVER_LIMIT = nested(BRIDGE_MAX_DEPTH - 1);

TEST(BridgeMessage, ReadsCallsAndRefusesWhatIsNotOne) {
  const std::string deep_error = "invalid argument `a` of command `echo`: recursion limit exceeded";
  const struct {
    std::string text;
    std::string command;  // empty: refused with `error`
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {R"({"cmd":"echo","args":{"a":1}})", "echo", {{"a", 1}}, ""},
      {R"({"args":{"a":1},"cmd":"echo"})", "echo", {{"a", 1}}, ""},
      {R"({"cmd":"echo"})", "echo", nlohmann::json::object(), ""},
      {R"({"cmd":"echo","args":5})", "echo", 5, ""},
      {R"({"cmd":"echo","args":{"a":)" + AT_LIMIT + "}}",
       "echo",
       {{"a", nlohmann::json::parse(AT_LIMIT)}},
       ""},
      {R"({"cmd":"echo","args":{"a":)" + OVER_LIMIT + "}}", "", nullptr, deep_error},
      // The name may come after the arguments.
      {R"({"args":{"b":1,"a":)" + OVER_LIMIT + R"(},"cmd":"echo"})", "", nullptr, deep_error},
      {R"({"cmd":"echo","args":{"a":)" + nested(100'000) + "}}", "", nullptr, deep_error},
      // Too deep where no argument names it.
      {R"({"cmd":"echo","other":)" + nested(200) + "}", "", nullptr,
       "the shell got a malformed call"},
      {R"({"cmd":"echo","args":)" + nested(200) + "}", "", nullptr,
       "the shell got a malformed call"},
      {R"({"args":{"a":)" + nested(200) + "}}", "", nullptr, "the shell got a malformed call"},
      {"not json", "", nullptr, "the shell got a malformed call"},
      {R"({"cmd":"echo"} {})", "", nullptr, "the shell got a malformed call"},
      {R"(["echo"])", "", nullptr, "the shell got a malformed call"},
      {R"({"cmd":5})", "", nullptr, "the shell got a malformed call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto read = parse_bridge_message(c.text);
    if (c.command.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->command, c.command);
      EXPECT_EQ(read->args, c.args);
    }
  }
}

// A page that sends arguments nested 100,000 deep gets the argument error; the handler never
// sees the call, and the process goes on.
TEST(BridgeMessage, TheHeadlessBridgeRefusesArgumentsNestedTooDeep) {
  std::atomic<int> offered = 0;
  Builder builder;
  builder.invoke_handler([&offered](Call& call) {
    ++offered;
    call.resolve_json(call.args());
    return true;
  });
  HeadlessApp app(std::move(builder));

  const Reply deep = app.post(R"({"cmd":"echo","args":{"a":)" + nested(100'000) + "}}");
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.payload, "invalid argument `a` of command `echo`: recursion limit exceeded");
  EXPECT_EQ(offered, 0);

  const Reply limit = app.post(R"({"cmd":"echo","args":{"a":)" + AT_LIMIT + "}}");
  ASSERT_TRUE(limit.ok) << limit.payload;
  EXPECT_EQ(limit.payload, R"({"a":)" + AT_LIMIT + "}");
  EXPECT_EQ(offered, 1);
}

}  // namespace
}  // namespace kest_shell
