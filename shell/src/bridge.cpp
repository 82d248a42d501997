// Reading the page's call messages: {"cmd": name, "args": object}, nested at most
// BRIDGE_MAX_DEPTH deep.

#include "bridge.hpp"

#include <cstdint>
#include <optional>

#include "kest_shell/shell.hpp"

namespace kest_shell {

namespace {

constexpr std::string_view MALFORMED = "the shell got a malformed call";

// A first pass over the text that builds nothing: it measures how deep the message nests and
// notes the command's name and the argument under which the limit was passed, so that a message
// too deep to be built is refused by name. The parser it runs under keeps its own stack on the
// heap, so no depth of the text can exhaust the thread's stack.
class DepthScan {
 public:
  std::optional<std::string> command;
  // Passed the limit, and inside which argument (none: elsewhere in the message).
  bool too_deep = false;
  std::optional<std::string> deep_argument;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(std::int64_t) { return value(); }
  bool number_unsigned(std::uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool binary(nlohmann::json::binary_t&) { return value(); }
  bool string(std::string& text) {
    if (depth_ == 1 && member_ == "cmd") command = text;
    return value();
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ == 1) member_ = name;
    if (depth_ == 2 && args_object_) argument_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1) member_.clear();
    return true;
  }
  bool open(bool object) {
    ++depth_;
    if (depth_ == 2) args_object_ = object && member_ == "args";
    if (depth_ > BRIDGE_MAX_DEPTH && !too_deep) {
      too_deep = true;
      if (args_object_ && depth_ > 2) deep_argument = argument_;
    }
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) member_.clear();
    if (depth_ == 1) args_object_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  std::string member_;  // the message's member being read
  bool args_object_ = false;
  std::string argument_;  // the argument being read
};

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  DepthScan scan;
  if (!nlohmann::json::sax_parse(text, &scan)) return std::unexpected(std::string(MALFORMED));
  if (scan.too_deep) {
    if (!scan.command || !scan.deep_argument) return std::unexpected(std::string(MALFORMED));
    return std::unexpected(
        Call::arg_error(*scan.command, *scan.deep_argument, "recursion limit exceeded"));
  }
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::unexpected(std::string(MALFORMED));
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(std::string(MALFORMED));
  BridgeMessage read{cmd->get<std::string>(), nlohmann::json::object()};
  // Moved, not copied: the arguments may be large.
  if (const auto args = message.find("args"); args != message.end()) read.args = std::move(*args);
  return read;
}

}  // namespace kest_shell
