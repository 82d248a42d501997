#pragma once
// UTF-8 texts to and from the UTF-16 texts of the Windows API.
#include <string>
#include <string_view>

namespace kest_platform::detail {

// Invalid UTF-8 becomes U+FFFD, as the system converts it.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace kest_platform::detail
