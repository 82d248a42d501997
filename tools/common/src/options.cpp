/*
 * Prints usage text and walks "--flag value" pairs, handing each pair to the program's callback
 * and turning problems into exit code 2.
 */
#include "kest_tools/options.hpp"

#include <cstdio>

namespace kest_tools {

int Usage::refuse(const std::string& problem) const {
  std::fprintf(stderr, "%s: %s\n%s", program, problem.c_str(), text);
  return 2;
}

std::optional<int> read_options(const Usage& usage, std::span<const std::string> args,
                                const TakeOption& take) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Help is recognised only where a flag is expected; "--help" given as a value goes to take
    // unchanged.
    if (flag == "--help" || flag == "-h") {
      std::fputs(usage.text, stdout);
      return 0;
    }
    // A flag that is the last argument has no value.
    if (i + 1 >= args.size()) return usage.refuse("missing value after " + std::string(flag));
    const std::string& value = args[++i];
    const auto taken = take(flag, value);
    if (!taken) return usage.refuse(taken.error());
    if (!*taken) return usage.refuse("unknown option " + std::string(flag));
  }
  return std::nullopt;
}

}  // namespace kest_tools
