#pragma once
// Reading the page's call messages, the same for every backend.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kest_shell {

// One call as the page's bridge sends it: the JSON text {"cmd": name, "args": object}.
struct BridgeMessage {
  std::string command;
  nlohmann::json args;  // as sent (the call makes anything but an object an empty one)
};

// How deeply a message's objects and arrays may nest, the message itself counting as one.
inline constexpr std::size_t BRIDGE_MAX_DEPTH = 128;

// Reads one message; the error is the text its call is rejected with. Arguments nested deeper
// than the limit get the shell's argument error for the argument that holds them, with the
// message "recursion limit exceeded"; anything else that is not such a message is "the shell got
// a malformed call". No depth of the text can exhaust the stack, and the arguments are moved out
// of the parsed message, never copied.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

}  // namespace kest_shell
