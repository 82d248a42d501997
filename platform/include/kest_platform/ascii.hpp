#pragma once
// Text rules for protocol and file-format words (header names, URL schemes, log levels, file
// names on a system that ignores case): ASCII only, the same under every locale. Bytes from 0x80
// on, such as the parts of a UTF-8 character, are never changed, matched across case or taken
// for white space.

#include <algorithm>
#include <string>
#include <string_view>

namespace kest_platform::ascii {

// 'A' to 'Z' become 'a' to 'z'; every other byte stays as it is.
constexpr char to_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Whether the two texts are the same but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower(x) == to_lower(y);
         });
}

// The ASCII white space: space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The text without the white space (is_space) at either end.
constexpr std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace kest_platform::ascii
