// The static configuration: versions, window patterns and grants.

#include "kest_shell/context.hpp"

#include <charconv>

namespace kest_shell {

namespace {

// One decimal component without a leading zero (a lone "0" is fine).
std::optional<std::uint64_t> parse_component(std::string_view text) {
  // An empty component (as in "1..2") or a leading zero ("01") is refused; "0" alone is read as 0.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Overflow past uint64 or any character that is not a digit (ptr stops short of end) refuses the
  // component.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

bool is_pattern_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '*';
}

// Match where "*" stands for any run of characters: on a mismatch the last "*" takes one more
// character, which is enough when "*" is the only wildcard.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Traced for "main-*" and "main-2": the five literals match, "*" records star 5 and resume 5,
  // then "2" meets the end of the pattern, so p returns to 6 and t to 6, ending the text with p at
  // the pattern's end.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto value = parse_component(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return version;
}

std::string SemVer::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<WindowPattern> WindowPattern::parse(std::string_view text) {
  // Only non-empty patterns of letters, digits, "_", "-" and "*" are kept.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_pattern_char(c)) return std::nullopt;
  }
  return WindowPattern(std::string(text));
}

bool WindowPattern::matches(std::string_view label) const {
  return glob_matches(text_, label);
}

bool Grants::allows(std::string_view command, std::string_view window_label) const {
  // The command name must match exactly and the window by pattern; with no grants nothing is
  // allowed.
  for (const auto& grant : grants_) {
    if (grant.command == command && grant.windows.matches(window_label)) return true;
  }
  return false;
}

}  // namespace kest_shell
