#pragma once
// The developer tools' command lines: "--flag value" pairs, and "--help" (or "-h") alone.
//
//   const kest_tools::Usage usage{"kest-publish", USAGE};
//   const auto take = [&](std::string_view flag, const std::string& value)
//       -> std::expected<bool, std::string> { ... };
//   if (const auto exit_code = kest_tools::read_options(usage, args, take)) return *exit_code;

#include <charconv>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kest_tools {

// A program's name and its usage text.
struct Usage {
  const char* program;
  const char* text;

  // Prints "program: problem" and the usage text to standard error; returns the exit code 2.
  int refuse(const std::string& problem) const;
};

// One pair: true when the program has `flag` and took its value, false when it has no such
// flag, or the problem with the value.
using TakeOption = std::function<std::expected<bool, std::string>(std::string_view flag,
                                                                  const std::string& value)>;

// Reads args[1] onwards (args[0] is the program) pair by pair, in order. Returns the exit code
// when the program ends here: 0 once "--help" or "-h" has printed the usage text to standard
// output; 2 once usage.refuse has named a flag without a value after it, a flag the program
// does not have, or the problem `take` found. Nothing when every pair was taken.
std::optional<int> read_options(const Usage& usage, std::span<const std::string> args,
                                const TakeOption& take);

// The number that is the whole of `text` (decimal digits, a minus sign first for a signed
// type), or nothing when it is not one or does not fit T.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kest_tools
