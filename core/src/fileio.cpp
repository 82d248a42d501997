#include "kest_launcher_core/fileio.hpp"

#include <blake3.h>

#include <system_error>
#include <vector>

namespace kest_launcher_core::fileio {

namespace {

using kest_platform::IoError;
using kest_platform::IoKind;

// Decodes one UTF-8 code point at text[i]; returns its length, or 0 when invalid.
std::size_t utf8_length(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_length(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  // Leading: walk code points forward.
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < text.size()) {
    const std::size_t n = utf8_length(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  // Trailing: step back to each code point's first byte.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    const std::size_t n = utf8_length(text, start, cp);
    if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, CoreError> write_creating_dirs(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> contents) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
  }
  if (auto written = kest_platform::write_file(path, contents); !written) {
    return std::unexpected(CoreError::io(written.error()));
  }
  return {};
}

std::expected<void, CoreError> remove_if_exists(const std::filesystem::path& path) {
  // std::filesystem::remove also deletes empty folders; a file helper must refuse folders, so
  // the removal is unlink(2)-like: remove only what is not a directory.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
  }
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (status.type() == std::filesystem::file_type::directory) {
    return std::unexpected(CoreError::io(IoError::from_os(EISDIR)));
  }
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
  }
  return {};
}

std::expected<void, CoreError> write_all_at(const kest_platform::File& file,
                                            std::span<const std::uint8_t> contents,
                                            std::uint64_t offset) {
  while (!contents.empty()) {
    auto n = file.write_at(contents, offset);
    if (!n) return std::unexpected(CoreError::io(n.error()));
    if (*n == 0) {
      // A regular file never reports this; refuse rather than loop forever.
      return std::unexpected(
          CoreError::io(IoError::custom(IoKind::WriteZero, "failed to write whole buffer")));
    }
    contents = contents.subspan(*n);
    offset += *n;
  }
  return {};
}

std::expected<Digest, CoreError> hash_file(const kest_platform::File& file,
                                           std::atomic<std::uint64_t>* counter) {
  auto len = file.length();
  if (!len) return std::unexpected(CoreError::io(len.error()));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::uint8_t> block(HASH_BLOCK);
  for (std::uint64_t pos = 0; pos < *len;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(HASH_BLOCK, *len - pos));
    std::size_t filled = 0;
    while (filled < want) {
      auto n = file.read_at(std::span(block).subspan(filled, want - filled), pos + filled);
      if (!n) return std::unexpected(CoreError::io(n.error()));
      if (*n == 0) {
        return std::unexpected(CoreError::io(IoError::custom(IoKind::UnexpectedEof, "short read")));
      }
      filled += *n;
    }
    blake3_hasher_update(&hasher, block.data(), want);
    if (counter != nullptr) counter->fetch_add(want);
    pos += want;
  }
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace kest_launcher_core::fileio
