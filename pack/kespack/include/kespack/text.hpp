#pragma once
// UTF-8 helpers shared by the libraries: validation, decoding, lossy conversion, trimming of
// Unicode white space, and the quoted form of a text used in messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace kespack::text {

// Decodes one UTF-8 sequence at `pos`. Returns its length and sets `cp`, or returns 0 when the
// bytes there are not a valid sequence (truncated, overlong, surrogate, above U+10FFFF).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept;

bool is_utf8(std::string_view bytes) noexcept;

// The bytes as text with each invalid sequence replaced by U+FFFD: a maximal prefix of a valid
// sequence counts as one invalid sequence, any other bad byte as one of its own.
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text) noexcept;

// The text in double quotes, with backslash escapes for quote, backslash, tab, carriage
// return, line feed and NUL, other control and invisible characters as \u{hex}, and bytes that
// are not UTF-8 as \xHH.
std::string quote(std::string_view text);

}  // namespace kespack::text
