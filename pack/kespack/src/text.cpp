// UTF-8 helpers, and the quoted forms of paths and byte lists used in the library's messages.
#include "kespack/text.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "kespack/reader.hpp"

namespace kespack::text {

// Decodes the one code point that starts at pos into cp and returns its length in bytes, from 1 to
// 4. It returns 0 for a sequence that is ill-formed, overlong, a surrogate, above U+10FFFF or cut
// short, and leaves cp unchanged in that case. The caller must ensure pos < s.size(), because
// byte(0) is read before any length check. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and
// returns 2.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // The lead bytes C0 and C1 are left out because they could only encode values below 0x80. They
  // fall through to the final return 0, as do stray continuation bytes 80..BF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | (byte(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length check comes first, and || stops at the first failure, so cont() never reads past
    // the end of the view.
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const std::uint8_t b1 = byte(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) |
         (byte(2) & 0x3Fu);
    return 3;
  }
  // Lead bytes F5..FF match no branch and are rejected.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const std::uint8_t b1 = byte(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(b1 & 0x3F) << 12) |
         (static_cast<char32_t>(byte(2) & 0x3F) << 6) | (byte(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

namespace {

// Control characters and the invisible format and separator characters that would make a
// message ambiguous when shown as they are.
bool is_unprintable(char32_t cp) noexcept {
  // C0 controls, DEL and C1 controls are all treated as unprintable.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Returns early for the range A0..AC, because the lowest format character listed below is
  // U+00AD.
  if (cp < 0xAD) return false;
  return cp == 0xAD || cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF ||
         (cp >= 0xE0000 && cp <= 0xE0FFF);
}

constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

void append_unicode_escape(std::string& out, char32_t cp) {
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const auto digit = static_cast<std::size_t>((cp >> shift) & 0xF);
    if (digit != 0 || started || shift == 0) {
      out += HEX_LOWER[digit];
      started = true;
    }
  }
  out += '}';
}

}  // namespace

// ASCII bytes skip the decoder. The first sequence that fails to decode rejects the whole input.
// An empty view returns true.
bool is_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Well-formed code points go through the switch. Each byte that cannot start a valid sequence
// becomes its own \xHH in uppercase, so a cut sequence E6 97 yields two escapes. The reserve is
// only a lower bound, because escapes grow the output.
std::string quote(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(path, pos, cp);
    if (len == 0) {
      const auto b = static_cast<std::uint8_t>(path[pos]);
      out += "\\x";
      out += HEX_UPPER[b >> 4];
      out += HEX_UPPER[b & 0xF];
      ++pos;
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(cp)) {
          append_unicode_escape(out, cp);
        } else {
          out.append(path.substr(pos, len));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

// Copies valid sequences unchanged. Each maximal prefix of a would-be sequence becomes one U+FFFD
// of three bytes. Example: E6 97 'x' expects two continuation bytes; 97 fits, 'x' stops the scan,
// one replacement is written, i moves 2, and 'x' is copied on the next pass.
std::string utf8_lossy(std::string_view in) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(in, i, cp);
    if (len != 0) {
      out.append(in.substr(i, len));
      i += len;
      continue;
    }
    // Skip the longest prefix of a valid sequence (at least one byte) as one replacement.
    const auto lead = static_cast<unsigned char>(in[i]);
    // need stays 0 for continuation bytes, C0, C1 and F5..FF, so each of these is replaced on its
    // own.
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t got = 1;
    while (got <= need && i + got < in.size()) {
      const auto b = static_cast<unsigned char>(in[i + got]);
      // Only the first continuation byte uses the narrowed lo/hi range, matching the overlong,
      // surrogate and limit checks in decode_utf8. Later bytes must be in 80..BF.
      if (b < (got == 1 ? lo : 0x80) || b > (got == 1 ? hi : 0xBF)) break;
      ++got;
    }
    out.append(replacement);
    i += got;
  }
  return out;
}

namespace {

// Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Returns a view into text's own storage, so it must not outlive that storage. Both scans stop at
// the first byte that does not decode, so invalid bytes are never trimmed. Example: C2 A0 'x' ' '
// leaves only "x".
std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < text.size()) {
    const std::size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  // The loop runs only while end > begin, so a text made only of spaces collapses to an empty view
  // without the two scans crossing.
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    const std::size_t n = decode_utf8(text, start, cp);
    // start + n != end catches a stray continuation byte whose decoded length does not reach end.
    // In that case trimming stops.
    if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kespack::text

namespace kespack::reader {

std::string quote_path(std::string_view path) {
  return text::quote(path);
}

// Writes decimal values separated by ", " inside brackets. An empty span gives "[]".
std::string quote_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace kespack::reader
